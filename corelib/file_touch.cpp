#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "kit.hpp"
#include "qlibc_internal.hpp"

extern "C" int QLIBCFileTouch(const char *szPath)
{
    if (!szPath) {
        syslog(LOG_ERR, "%s:%d Bad parameters", __FILE__, __LINE__);
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (QLIBCFileExist(szPath))
        return 0;
    // Markers live in world-writable /tmp and this runs as root: never follow a planted link
    // (it would create the link's target), and never wait for a reader on a FIFO.
    // Made with its mode under the umask even below a default ACL (kit::OpenNew).
    kit::UniqueFd fd(kit::OpenOrCreate(
        szPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd) {
        syslog(LOG_ERR, "%s:%d file exist: %s, errno=%m", __FILE__, __LINE__, szPath);
        return -1;
    }
    return 0;
}
