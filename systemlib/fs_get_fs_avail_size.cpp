#include <cstdint>
#include <sys/vfs.h>
#include <syslog.h>

#include "qelt.h"

extern "C" unsigned long long QELTFSGetFsAvailSize(const char *szPath)
{
    if (!szPath) {
        syslog(LOG_ERR, "%s(%d)bad parameter", __FILE__, __LINE__);
        return 0;
    }
    struct statfs st;
    if (::statfs(szPath, &st) != 0)
        return 0;
    // The block size is a signed 32-bit value; the product wraps as the unsigned 64-bit result.
    const auto bsize = static_cast<unsigned long long>(static_cast<int32_t>(st.f_bsize));
    return bsize * static_cast<unsigned long long>(st.f_bavail);
}
