/*
 * Erases an MTD device, either whole or over a checked byte range, by opening it with its geometry
 * and issuing one erase request. The whole-device form erases from 0 for info.size bytes. The
 * range form first rejects a zero length or any range that reaches past the device size.
 */
#include <cerrno>
#include <syslog.h>

#include "mtd/mtd_device.hpp"

namespace {

// Issues one erase request on an open descriptor. Returns 0 on success, or -1 with errno logged
// when the ioctl reports -1.
int Erase(int fd, const char *szDev, uint32_t uStart, uint32_t cbLength)
{
    erase_info_user range = {uStart, cbLength};
    if (QELTPlatformIoctl(fd, szDev, qelt::mtd::kMemErase, &range) == -1) {
        syslog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", szDev, errno);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int QELTMTDErasePartition(const char *szDev)
{
    if (szDev == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    mtd_info_user info;
    kit::UniqueFd fd = qelt::mtd::OpenWithInfo(__func__, __LINE__, szDev, info);
    if (!fd)
        return -1;
    return Erase(fd.get(), szDev, 0, info.size);
}

extern "C" int QELTMTDErasePartitionRange(const char *szDev, uint32_t uStart, uint32_t cbLength)
{
    if (szDev == nullptr || cbLength == 0) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    mtd_info_user info;
    kit::UniqueFd fd = qelt::mtd::OpenWithInfo(__func__, __LINE__, szDev, info);
    if (!fd)
        return -1;
    // Compared exactly: a start near 4 GiB must not wrap around into range.
    if (!(uStart < info.size && cbLength <= info.size &&
          uint64_t{uStart} + cbLength <= info.size)) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    return Erase(fd.get(), szDev, uStart, cbLength);
}
