#include <cstdio>
#include <syslog.h>

#include "updater.h"

namespace {

// The side modes' own work belongs to facilities that are not in this tree yet: the check of
// a patch against the system on disk, the pre-check and the upgrade hooks. Until each lands, its
// entry here fails the way its caller understands as "not done": -1 for the disk check and the
// hooks, and 62 (cannot run its checks) for the pre-check.
int CheckPatchOnDisk()
{
    syslog(LOG_ERR, "%s:%d check against the system on disk is not available", __FILE__, __LINE__);
    return -1;
}

int PreCheck()
{
    syslog(LOG_ERR, "%s:%d pre-check is not available", __FILE__, __LINE__);
    return 62;
}

int RunHooks(int bPre)
{
    syslog(LOG_ERR, "%s:%d %s-upgrade hooks are not available", __FILE__, __LINE__,
           bPre ? "pre" : "post");
    return -1;
}

} // namespace

extern "C" int RunSideMode(const UPDATER_OPTIONS *pOpts, int *pnExit)
{
    if (pOpts->bCheckOnDisk) {
        if (!gbNoInitrd) {
            syslog(LOG_ERR, "%s:%d Bad parameters: is network install: %d", __FILE__, __LINE__,
                   gbNoInitrd);
            *pnExit = -1;
        } else {
            *pnExit = CheckPatchOnDisk();
        }
        return 1;
    }
    if (pOpts->bVerifyPatch) {
        char szPath[1024];
        snprintf(szPath, sizeof(szPath), "%s%s", pOpts->szVerifyRoot, "/.qelt/patch");
        if (QELTBootVerifyPatch(szPath) == 0) {
            *pnExit = 0;
        } else {
            syslog(LOG_ERR, "%s:%d fail to verify recover patch at %s", __FILE__, __LINE__, szPath);
            *pnExit = -1;
        }
        return 1;
    }
    // In the installation environment -p and -k are ignored: the full update runs.
    if (gbNoInitrd)
        return 0;
    if (pOpts->bPreCheck)
        *pnExit = PreCheck();
    else if (pOpts->bHookPre)
        *pnExit = RunHooks(1);
    else if (pOpts->bHookPost)
        *pnExit = RunHooks(0);
    else
        return 0;
    return 1;
}
