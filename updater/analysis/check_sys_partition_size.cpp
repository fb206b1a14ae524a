// Whether the system partition has room to unpack a patch.
#include <cstdint>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <syslog.h>

#include "kit.hpp"
#include "updater.h"

namespace {

constexpr const char *kSysDisk = "/dev/sda";
constexpr const char *kRaidDevice = "/dev/md0";
// Partition 3 starting beyond this sector leaves the system partition room to grow.
constexpr uint64_t kLastFixedPartition3Start = 1333331;
// System-partition sizes (sectors) that an update enlarges, and the capacity they then get.
constexpr int64_t kResizedSectors[] = {273042, 530082};
constexpr uint64_t kResizedCapacityKb = 361431;
constexpr int64_t kMarginKb = 10240;

} // namespace

extern "C" int IsSysPartitionResizeable(int64_t llSectors)
{
    uint64_t ullStart = 0;
    uint32_t uId = 0;
    if (RCPartitionConfigs(3, kSysDisk, &ullStart, &uId) < 0) {
        syslog(LOG_ERR, "%s:%d RCPartitionConfigs(/dev/sda3) failed", __FILE__, __LINE__);
        return 0;
    }
    if (ullStart <= kLastFixedPartition3Start) {
        syslog(LOG_ERR, "%s:%d System Partition is not resizeable. (%llu)", __FILE__, __LINE__,
               static_cast<unsigned long long>(ullStart));
        return 0;
    }
    for (int64_t llResized : kResizedSectors)
        if (llSectors == llResized)
            return 1;
    return 0;
}

extern "C" int CheckSysPartitionSize(int64_t llExtractSize)
{
    // In KB. Held wide: a 32-bit count would wrap for an array above 4 TiB.
    uint64_t ullCapacity = 0;
    if (QLIBCConfSupportRaid()) {
        kit::UniqueFd fd(open(kRaidDevice, O_RDONLY | O_CLOEXEC));
        if (!fd) {
            syslog(LOG_ERR, "%s:%d Failed to open [%s]", __FILE__, __LINE__, kRaidDevice);
            return 0;
        }
        uint64_t ullBytes = 0;
        if (ioctl(fd.get(), BLKGETSIZE64, &ullBytes) != 0) {
            syslog(LOG_ERR, "%s:%d Failed to ioctl get size [BLKGETSIZE64]", __FILE__, __LINE__);
            return 0;
        }
        ullCapacity = ullBytes >> 10;
    } else {
        uint64_t ullStart = 0;
        uint32_t uId = 0;
        const int64_t llSectors = RCPartitionConfigs(1, kSysDisk, &ullStart, &uId);
        if (llSectors < 0) {
            syslog(LOG_ERR, "%s:%d RCPartitionConfigs(/dev/sda1) failed", __FILE__, __LINE__);
            return 0;
        }
        ullCapacity = IsSysPartitionResizeable(llSectors) ? kResizedCapacityKb
                                                          : static_cast<uint64_t>(llSectors) / 2;
    }
    // Enough when llExtractSize + margin <= capacity, written so that no size can overflow:
    // the capacity (below 2^63 KB) less the margin always fits.
    const int64_t llCapacity = static_cast<int64_t>(ullCapacity);
    if (llExtractSize < llCapacity - (kMarginKb - 1))
        return 1;
    const int64_t llNeeded =
        llExtractSize > INT64_MAX - kMarginKb ? INT64_MAX : llExtractSize + kMarginKb;
    syslog(LOG_ERR, "%s:%d System Partition is not sufficient. (%lu < %lld)", __FILE__, __LINE__,
           static_cast<unsigned long>(ullCapacity), static_cast<long long>(llNeeded));
    return 0;
}
