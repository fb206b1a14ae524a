/*
 * Locks or unlocks a whole MTD device, using its geometry for the range 0 through info.size. The
 * lock request is used only when bLock is exactly 1; any other value unlocks, as QELTMTDUnlock
 * does by passing 0.
 */
#include <cerrno>
#include <syslog.h>

#include "mtd/mtd_device.hpp"

extern "C" int QELTMTDILock(const char *szDev, int bLock)
{
    if (szDev == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    mtd_info_user info;
    kit::UniqueFd fd = qelt::mtd::OpenWithInfo(__func__, __LINE__, szDev, info);
    if (!fd)
        return -1;
    erase_info_user range = {0, info.size};
    if (QELTPlatformIoctl(fd.get(), szDev, bLock == 1 ? qelt::mtd::kMemLock : qelt::mtd::kMemUnlock,
                          &range) == -1) {
        syslog(LOG_ERR, "Could not lock/unlock MTD device: %s, errno = %d\n", szDev, errno);
        return -1;
    }
    return 0;
}

extern "C" int QELTMTDUnlock(const char *szDev)
{
    return QELTMTDILock(szDev, 0);
}
