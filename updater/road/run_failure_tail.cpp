// The one tail of every full update: roll-back, removal of the flash backups, release of the
// flash driver's buffer, return to the saved directory, and the end of a failed run.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "entry/extra_msg.hpp"
#include "kit.hpp"
#include "kit_fixed_name.hpp"
#include "kit_who_may_change.hpp"
#include "qlibc_internal.hpp"
#include "updater.h"

namespace {

constexpr const char *kBootMount = "/tmp/bootmnt";

const char *LastErrorFile()
{
    const char *szFile = QLIBCErrorGetFile();
    return szFile ? szFile : "";
}

// The eMMC boot files go back onto the partition itself: restored into the bare mount point
// they would only land in memory, and the partition would keep the new files.
void RestoreEmmcBootFiles()
{
    if (!UPDTMountEmmcBoot()) {
        syslog(LOG_ERR, "%s:%d no boot partition at %s: boot files not restored", __FILE__,
               __LINE__, kBootMount);
        return;
    }
    (void)QELTBootRestorePatch(grgEmmcPatchInfo, gnEmmcPatchInfo);
    (void)UPDTUmount(kBootMount);
}

// The boot-device files go back from the volume's backups under the boot lock, so that the
// partition never keeps files that failed verification or belong to another system.
void RestoreBootDeviceFiles()
{
    if (QELTBootPartitionUnlock() != 0) {
        syslog(LOG_ERR, "%s:%d fail to unlock boot partition", __FILE__, __LINE__);
        return;
    }
    (void)QELTBootRestorePatch(grgPatchInfo, gnPatchInfo);
    (void)QELTBootPartitionLock();
}

// 0 when the flash is back as it was (or there was nothing to restore there).
int RollBack(UPDATE_RUN *pRun)
{
    if (gbGroupUpdate || pRun->bNoRollBack)
        return 0;
    if (gbSupportEmmcBoot && !pRun->bUsbBoot)
        RestoreEmmcBootFiles();
    if (pRun->bUsbBoot && gnPatchInfo > 0)
        RestoreBootDeviceFiles();
    int ret = UPDTRollBack(pRun->pFisList, pRun->nFisList);
    if (ret < 0)
        syslog(LOG_ERR, "%s:%d UPDTRollBack() fail", __FILE__, __LINE__);
    RemoveUpgradeFiles();
    return ret < 0 && pRun->pFisList ? -1 : 0;
}

void RemoveBackups()
{
    char szPath[4096];
    std::snprintf(szPath, sizeof szPath, "%s/%s", gszUpdaterDir, "b@ckup");
    int ret = QLIBCProcExec("/bin/rm", "-rf", szPath, nullptr, nullptr);
    if (ret != 0)
        syslog(LOG_ERR, "%s:%d fail to remove %s [%d]", __FILE__, __LINE__, szPath, ret);
}

// An earlier run's backups that this run set aside (b@ckup.prev, qeltb@ckup.prev) go once the
// new system is in place; otherwise they may still be the only copy of what that run erased,
// and the log says where they are.
void SettleEarlierBackups(bool bNewSystem)
{
    const std::string prevs[] = {std::string(gszUpdaterDir) + "/b@ckup.prev",
                                 std::string(gszVolume) + "/qeltb@ckup.prev"};
    for (const std::string &prev : prevs) {
        // Only what this run or an earlier one set aside: on a shared volume anyone may put
        // something at the name, and an operator must not be sent to restore from it.
        struct stat st;
        if (lstat(prev.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            kit::WhyOthersMayChange(st, geteuid()))
            continue;
        if (!bNewSystem) {
            syslog(LOG_ERR, "%s:%d an earlier run's backups are kept in %s", __FILE__, __LINE__,
                   prev.c_str());
            continue;
        }
        if (kit::RemoveTree(prev.c_str()) != 0)
            syslog(LOG_ERR, "%s:%d fail to remove %s [%d]", __FILE__, __LINE__, prev.c_str(),
                   errno);
    }
}

void ReleaseDriverBuffer(UPDATE_RUN *pRun)
{
    if (QELTPlatformDriverBuffer(0) == 0)
        return;
    int err = errno;
    syslog(LOG_ERR, "%s:%d fail to malloc mtd driver buffer, error = %d, %s", __FILE__, __LINE__,
           err, strerror(err));
    if (err == ENOSYS)
        return;
    WriteExtraMsg(kRebootText, __FILE__, __LINE__);
    pRun->nCode = 23;
}

// Takes the reason "orw-upgrade" out of the "custom" list of every package service.
void ResetUpgradeReason(const char *szBuild)
{
    syslog(LOG_ERR, "%s:%d Start reset reason for v.%s ", __FILE__, __LINE__, szBuild);
    qlibc::ListOwner services(QLIBCListAlloc(1024));
    qlibc::ListOwner list(QLIBCListAlloc(1024));
    if (!services.get() || !list.get()) {
        syslog(LOG_ERR, "%s:%d Failed to alloc list [0x%04X %s:%d]", __FILE__, __LINE__,
               QLIBCErrorGetCode(), LastErrorFile(), QLIBCErrorGetLine());
    } else if (QELTServiceEnum(services.addr()) < 0) {
        syslog(LOG_ERR, "%s:%d Failed to enum service [0x%04X %s:%d]", __FILE__, __LINE__,
               QLIBCErrorGetCode(), LastErrorFile(), QLIBCErrorGetLine());
    } else {
        for (int i = 0; i < services->nItem; ++i) {
            const char *szName = QLIBCListGet(services.get(), i);
            if (!szName || !QELTServiceIsPackage(szName))
                continue;
            QLIBCListClear(list.get());
            if (QELTServiceCfgConfigInfoGet(szName, 0x080, list.addr()) < 0) {
                syslog(LOG_ERR, "%s:%d Failed to get info of %s [0x%04X %s:%d]", __FILE__, __LINE__,
                       szName, QLIBCErrorGetCode(), LastErrorFile(), QLIBCErrorGetLine());
                continue;
            }
            int idx = QLIBCListFind(list.get(), "orw-upgrade");
            if (idx < 0)
                continue;
            if (!QLIBCListRemove(list.get(), idx) ||
                QELTServiceCfgConfigInfoSet(szName, 0x080, list.get()) < 0)
                syslog(LOG_ERR, "%s:%d Failed to reset %s [0x%04X %s:%d]", __FILE__, __LINE__,
                       szName, QLIBCErrorGetCode(), LastErrorFile(), QLIBCErrorGetLine());
        }
    }
}

} // namespace

extern "C" int RunFailureTail(UPDATE_RUN *pRun, int nEntry)
{
    bool bKeepBackups = false;
    switch (nEntry) {
    case UPDT_TAIL_ROLLBACK:
        // The flash backups are the only copy of the old flash while a roll-back is unfinished.
        if (RollBack(pRun) != 0) {
            bKeepBackups = true;
            syslog(LOG_ERR, "%s:%d flash not restored: keeping %s/b@ckup", __FILE__, __LINE__,
                   gszUpdaterDir);
        }
        [[fallthrough]];
    case UPDT_TAIL_REMOVE_BACKUPS:
        if (!bKeepBackups)
            RemoveBackups();
        [[fallthrough]];
    case UPDT_TAIL_RELEASE:
        SettleEarlierBackups(nEntry == UPDT_TAIL_REMOVE_BACKUPS);
        ReleaseDriverBuffer(pRun);
        std::free(pRun->pFisList);
        pRun->pFisList = nullptr;
        pRun->nFisList = 0;
        if (fchdir(pRun->fdSavedDir) != 0)
            pRun->nCode = 2;
        close(pRun->fdSavedDir);
        pRun->fdSavedDir = -1;
        if (pRun->nCode == 0) {
            (void)SetUpdateProgress(pRun->cPhase, 0);
            return 0;
        }
        [[fallthrough]];
    default:
        break;
    }

    char szBuild[16] = {};
    if (QLIBCFileGetKeyValue("/etc.defaults/VERSION", "buildnumber", szBuild, sizeof szBuild, 0) <
        0) {
        szBuild[0] = '\0';
        syslog(LOG_ERR, "%s:%d Failed to get build number [0x%04X %s:%d]", __FILE__, __LINE__,
               QLIBCErrorGetCode(), LastErrorFile(), QLIBCErrorGetLine());
    }
    if (std::strcmp(szBuild, "7135") == 0)
        ResetUpgradeReason(szBuild);
    else
        syslog(LOG_ERR, "%s:%d No need to reset reason for v.%s ", __FILE__, __LINE__, szBuild);

    char szMsg[128];
    std::snprintf(szMsg, sizeof szMsg, "Failed to accomplish the update! (errno = %d)",
                  pRun->nCode);
    syslog(LOG_ERR, "%s:%d %s", __FILE__, __LINE__, szMsg);
    WriteUpdateLog(szMsg);
    (void)SetUpdateProgress(pRun->cPhase, -pRun->nCode);
    return pRun->nCode;
}
