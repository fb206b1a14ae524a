// The second engine's format: the whole flash into 967 units, then eight partitions of them.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>

#include "kit.hpp"
#include "msys/msys_engine.hpp"

// Formats first and then partitions, and returns -1 at the first step that fails. A failed
// partition request therefore leaves a flash that is already formatted.
extern "C" int UPDTMSysFormat(const uint32_t *rgUnits, int nUnits)
{
    if (!rgUnits || nUnits != updt::msys::kPartitions) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    MSYS_PARTITION_UNITS units;
    // The request reads the whole fixed-size array. Copying sizeof units bytes from the caller is
    // covered by the check above that nUnits equals kPartitions.
    std::memcpy(units, rgUnits, sizeof units);
    kit::UniqueFd fd(::open(updt::msys::kTableDevice, O_RDWR | O_CLOEXEC));
    if (!fd) {
        syslog(LOG_ERR, "%s(%d): failed to open /dev/mtd0, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    // The unit count travels in the argument word itself.
    void *pCount = reinterpret_cast<void *>(uintptr_t{UPDT_MSYS_FLASH_UNITS});
    if (QELTPlatformIoctl(fd.get(), updt::msys::kTableDevice, updt::msys::kRequestFormat, pCount) ==
        -1) {
        syslog(LOG_ERR, "%s(%d): failed to format, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    // Both requests go through the same open descriptor, which is closed when fd leaves scope on
    // every return path.
    if (QELTPlatformIoctl(fd.get(), updt::msys::kTableDevice, updt::msys::kRequestPartition,
                          units) == -1) {
        syslog(LOG_ERR, "%s(%d): failed to partition, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    return 0;
}
