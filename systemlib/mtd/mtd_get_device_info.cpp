/*
 * Reads an MTD device's geometry into a caller's buffer of at least sizeof(mtd_info_user) bytes,
 * opening the device read-only. Returns 0 on success, or -1 on bad arguments, an open failure or a
 * failed query.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>

#include "mtd/mtd_device.hpp"

extern "C" int QELTMTDGetDeviceInfo(const char *szDev, void *pInfo, unsigned int cbInfo)
{
    if (szDev == nullptr || pInfo == nullptr || cbInfo < sizeof(mtd_info_user)) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    // Callers may pass a larger buffer; all of it is defined after the call.
    std::memset(pInfo, 0, cbInfo);
    kit::UniqueFd fd(open(szDev, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    // Only -1 counts as failure here, unlike the geometry step used before erasing and locking.
    if (QELTPlatformIoctl(fd.get(), szDev, qelt::mtd::kMemGetInfo, pInfo) == -1) {
        syslog(LOG_ERR, "%s(%d): fail to get mtd size, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    return 0;
}
