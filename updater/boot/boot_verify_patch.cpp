// The verification of installed boot files, or of a System Migration copy, against its list.
#include <syslog.h>

#include "qlibc.h"
#include "updater.h"

extern "C" int QELTBootVerifyPatch(const char *szDir)
{
    if (QLIBCChecksumVerifyDir(szDir) == 0)
        return 0;
    syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", __func__, __LINE__);
    return -1;
}
