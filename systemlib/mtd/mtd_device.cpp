/*
 * Opens an MTD device read-write for the operations that change it, logging any failure under the
 * caller's function and line. The geometry variant also fills an mtd_info_user, and returns an
 * empty descriptor when either step fails.
 */
#include "mtd/mtd_device.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>

namespace qelt::mtd {

kit::UniqueFd Open(const char *szFunc, int nLine, const char *szDev)
{
    kit::UniqueFd fd(open(szDev, O_RDWR | O_CLOEXEC));
    if (!fd)
        syslog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", szFunc, nLine, szDev,
               errno);
    return fd;
}

kit::UniqueFd OpenWithInfo(const char *szFunc, int nLine, const char *szDev, mtd_info_user &info)
{
    kit::UniqueFd fd = Open(szFunc, nLine, szDev);
    if (!fd)
        return fd;
    std::memset(&info, 0, sizeof info);
    // Unlike the plain geometry query, any result but 0 is a failure here.
    if (QELTPlatformIoctl(fd.get(), szDev, kMemGetInfo, &info) != 0) {
        syslog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", szFunc, nLine,
               szDev, errno);
        // Closing here makes the empty descriptor the only failure signal callers need to check.
        fd.reset();
    }
    return fd;
}

} // namespace qelt::mtd
