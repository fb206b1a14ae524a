#include <cstdio>
#include <syslog.h>

#include "updater.h"

namespace {

constexpr const char *kRootMount = "/tmpRoot";

// The patch in szPatchDir against the system on the disk, mounted at /tmpRoot for the check and
// unmounted after it whatever the outcome. A disk without a readable record passes.
int CheckPatchOnDisk(const char *szPatchDir)
{
    char szDevPath[32] = {};
    (void)QELTDiskSysDevicePathGet(szDevPath, sizeof szDevPath);
    int nResult = 0;
    if (UPDTMountRootPartition(szDevPath) != 0) {
        syslog(LOG_ERR, "%s:%d fail to mount root partition at %s", __FILE__, __LINE__, kRootMount);
        nResult = 5;
    } else {
        SYS_VERSION_INFO sys = {};
        PATCH_VERSION_INFO patch = {};
        int nCode = -1; // every failure below sets its code; none may read as a pass
        if (GetSysVersionInfo(kRootMount, &sys, &nCode) != 0)
            nResult = 0;
        else if (GetPatchVersionInfo(szPatchDir, &patch, &nCode) != 0 ||
                 CheckUpgradePath(&sys, &patch, gbNoInitrd, 1, &nCode) != 0)
            nResult = nCode;
    }
    (void)UPDTUmount(kRootMount);
    return nResult;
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
            *pnExit = CheckPatchOnDisk(gszVolume);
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
        *pnExit = UpdatePreCheck();
    else if (pOpts->bHookPre)
        *pnExit = RunUpgradeHooks(1);
    else if (pOpts->bHookPost)
        *pnExit = RunUpgradeHooks(0);
    else
        return 0;
    return 1;
}
