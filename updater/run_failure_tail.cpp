#include <cstdio>
#include <syslog.h>
#include <unistd.h>

#include "updater.h"

namespace {

// The roll-back, the removal of the flash backups, the release of the flash driver's buffer
// and the reset of the upgrade reason on build 7135 belong to facilities that are not in this
// tree yet. Nothing they undo can have happened: without the road no backup is made, no
// buffer is reserved and no reason is set.
void RollBack(UPDATE_RUN *) {}
void RemoveBackups() {}
void ReleaseDriverBuffer(UPDATE_RUN *) {}
void ResetUpgradeReason() {}

} // namespace

extern "C" int RunFailureTail(UPDATE_RUN *pRun, int nEntry)
{
    switch (nEntry) {
    case UPDT_TAIL_ROLLBACK:
        RollBack(pRun);
        [[fallthrough]];
    case UPDT_TAIL_REMOVE_BACKUPS:
        RemoveBackups();
        [[fallthrough]];
    case UPDT_TAIL_RELEASE:
        ReleaseDriverBuffer(pRun);
        if (fchdir(pRun->fdSavedDir) != 0)
            pRun->nCode = 2;
        close(pRun->fdSavedDir);
        pRun->fdSavedDir = -1;
        if (pRun->nCode == 0) {
            SetUpdateProgress(pRun->cPhase, 0);
            return 0;
        }
        [[fallthrough]];
    default:
        break;
    }

    ResetUpgradeReason();
    char szMsg[128];
    snprintf(szMsg, sizeof(szMsg), "Failed to accomplish the update! (errno = %d)", pRun->nCode);
    syslog(LOG_ERR, "%s:%d %s", __FILE__, __LINE__, szMsg);
    WriteUpdateLog(szMsg);
    SetUpdateProgress(pRun->cPhase, -pRun->nCode);
    return pRun->nCode;
}
