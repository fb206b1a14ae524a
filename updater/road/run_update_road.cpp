// The road of one full update: analysis, the patch's own program, the flash update (driver
// buffer, boot-loader script, boot files per model, flash partitions) and the post-action.
// Every failure sets the code and phase and names the tail entry the run continues at.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "common/mounted_at.hpp"
#include "entry/extra_msg.hpp"
#include "kit.hpp"
#include "kit_fixed_name.hpp"
#include "kit_text.hpp"
#include "updater.h"

// Runs one full update from its checks to the post-action and answers the tail entry that
// RunFailureTail continues at. Each step either goes on or calls Leave, which records the code and
// phase in UPDATE_RUN and returns an entry. Internal steps return -1 for "go on" and a
// non-negative value for the entry to stop at. The flash update chooses its patch tables by boot
// medium: the locked boot-device partition, verified after a remount with up to five installs, or
// the eMMC boot partition followed by the MTD flash partitions. gnBootRemountPause is the number
// of seconds the boot partition stays locked before it is reopened for verification.
unsigned gnBootRemountPause = 5;

namespace {

// The same mount point that RunFailureTail's eMMC restore mounts, so a roll-back finds the files
// where PatchEmmcBoot wrote them.
constexpr const char *kBootMount = "/tmp/bootmnt";
constexpr const char *kEmmcBootDevice = "/dev/sda4";

using updt::FsInfoPtr;
using updt::MountedAt;

// The default UPDT_TAIL_RELEASE skips both roll-back and backup removal, so only callers that name
// UPDT_TAIL_ROLLBACK get the flash restored.
int Leave(UPDATE_RUN *pRun, int nCode, char cPhase, int nEntry = UPDT_TAIL_RELEASE)
{
    pRun->nCode = nCode;
    pRun->cPhase = cPhase;
    return nEntry;
}

// -r: only the platform string is compared. 0, or 12 (logged).
int CheckSmallUpdate()
{
    SYS_VERSION_INFO sys = {};
    int nCode = 0;
    // Reads the installed system's unique string from the root; if this fails, the check fails
    // with 12 without looking at the patch.
    bool bOk = GetSysVersionInfo("/", &sys, &nCode) == 0;
    if (bOk) {
        char szPath[512];
        std::snprintf(szPath, sizeof szPath, "%s/%s", gszUpdaterDir, "VERSION");
        struct stat st;
        if (stat(szPath, &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IRUSR) ||
            st.st_size == 0) {
            syslog(LOG_ERR, "%s:%d the file [%s] is not exist", __FILE__, __LINE__, szPath);
            bOk = false;
        } else {
            // 129 bytes so that a 128-character value still ends in NUL; the comparison below
            // ignores case and stops after 128 characters.
            char szUnique[129] = {};
            // A result of 0 counts as failure, the same as an error or an empty value.
            if (QLIBCFileGetKeyValue(szPath, "unique", szUnique, sizeof szUnique, 0) <= 0 ||
                szUnique[0] == '\0') {
                syslog(LOG_ERR, "%s:%d Fail to Read Patch Unique", __FILE__, __LINE__);
                bOk = false;
            } else if (strncasecmp(sys.szUnique, szUnique, 128) != 0) {
                syslog(LOG_ERR, "%s:%d Org Unique = [%s], New Unique=[%s]", __FILE__, __LINE__,
                       sys.szUnique, szUnique);
                bOk = false;
            }
        }
    }
    if (bOk)
        return 0;
    syslog(LOG_ERR, "%s:%d fail to analyze smallupdate Unique", __FILE__, __LINE__);
    return 12;
}

// A patch may carry its own program, which receives the updater directory and the volume as
// arguments; its absence or failure never stops the run.
void RunPatchProgram()
{
    char szPath[256];
    // A path that does not fit the buffer is treated like a missing program.
    if (!kit::JoinPath(szPath, gszUpdaterDir, "updater_manutil") || access(szPath, F_OK) != 0)
        return;
    syslog(LOG_ERR, "%s:%d %s exist, execute %s", __FILE__, __LINE__, szPath, szPath);
    if (QLIBCProcExec(szPath, gszUpdaterDir, gszVolume, nullptr, nullptr) != 0)
        syslog(LOG_ERR, "%s:%d Fail to execute %s", __FILE__, __LINE__, szPath);
}

bool PatchHas(const char *szName)
{
    char szPath[512];
    std::snprintf(szPath, sizeof szPath, "%s/%s", gszUpdaterDir, szName);
    return access(szPath, F_OK) == 0;
}

// The boot loader's own script; only a shell that cannot start fails.
int QELTRedBootUpdCheckAndApply()
{
    // Looked up relative to the working directory, not gszUpdaterDir.
    constexpr const char *kScript = "uboot_do_upd.sh";
    if (access(kScript, F_OK) != 0) {
        syslog(LOG_ERR, "%s:%d %s(%d): Skip bootloader update, no %s exists", __FILE__, __LINE__,
               __func__, __LINE__, kScript);
        return 0;
    }
    char szCmd[64];
    std::snprintf(szCmd, sizeof szCmd, "/bin/sh %s", kScript);
    // std::system is negative only when no shell could run, so a script that exits with an error
    // still passes.
    if (std::system(szCmd) < 0) {
        syslog(LOG_ERR, "%s:%d %s(%d):Execute %s Error", __FILE__, __LINE__, __func__, __LINE__,
               szCmd);
        return -1;
    }
    return 0;
}

// Boot files on the boot-device partition, under the boot lock, with up to five installs.
int PatchBootDevice(UPDATE_RUN *pRun)
{
    // Group updates take no backup and do no restore, and a failed verification ends them at once
    // without retrying.
    const bool bGroup = pRun->opts.bGroupUpdate, bSmall = pRun->opts.bSmallUpdate;
    const char P = UPDATE_PHASE_FLASH;
    if (QELTBootPartitionUnlock() != 0) {
        syslog(LOG_ERR, "%s:%d fail to unlock boot partition", __FILE__, __LINE__);
        return Leave(pRun, 21, P);
    }
    (void)SetUpdateProgress(P, 10);
    if (QELTBootInitPatch(grgPatchInfo, gnPatchInfo) < 0) {
        syslog(LOG_ERR, "%s:%d fail to initialize patch info", __FILE__, __LINE__);
        (void)QELTBootPartitionLock();
        return Leave(pRun, 19, P);
    }
    (void)SetUpdateProgress(P, 30);
    if (!bGroup && QELTBootBackupPatch(grgPatchInfo, gnPatchInfo) < 0) {
        syslog(LOG_ERR, "%s:%d failed to backup images", __FILE__, __LINE__);
        (void)QELTBootPartitionLock();
        return Leave(pRun, 15, P);
    }
    (void)SetUpdateProgress(P, 40);
    // Install, relock, pause, reopen, verify; each failed verification reinstalls. nFailed counts
    // 0, 1, 2, 3, 4, and the fifth failure (nFailed becomes 5) ends the run with code 21 and a
    // roll-back.
    for (int nFailed = 0;;) {
        if (QELTBootInstallPatch(grgPatchInfo, gnPatchInfo, bSmall) != 0) {
            syslog(LOG_ERR, "%s:%d failed to install images", __FILE__, __LINE__);
            if (!bGroup)
                (void)QELTBootRestorePatch(grgPatchInfo, gnPatchInfo);
            (void)QELTBootPartitionLock();
            return Leave(pRun, 16, P);
        }
        (void)SetUpdateProgress(P, 60);
        // Small updates are installed once and are never verified.
        if (bSmall)
            break;
        // What was written is read back from the medium, not from the page cache.
        (void)QELTBootPartitionLock();
        sleep(gnBootRemountPause);
        if (QELTBootPartitionUnlock() != 0) {
            syslog(LOG_ERR, "%s:%d fail to unlock boot partition", __FILE__, __LINE__);
            return Leave(pRun, 21, P);
        }
        if (QELTBootVerifyPatch(kBootMount) == 0)
            break;
        syslog(LOG_ERR, "%s:%d failed to verify images, retry %d", __FILE__, __LINE__, nFailed);
        if (bGroup) {
            (void)QELTBootPartitionLock();
            return Leave(pRun, 21, P);
        }
        if (++nFailed == 5) {
            (void)QELTBootPartitionLock();
            // Cleared so that RollBack in the tail restores the flash instead of skipping it.
            pRun->bNoRollBack = 0;
            return Leave(pRun, 21, P, UPDT_TAIL_ROLLBACK);
        }
    }
    (void)SetUpdateProgress(P, 70);
    (void)QELTBootPartitionLock();
    (void)SetUpdateProgress(P, 80);
    // -1 lets UpdateFlash finish the flash update with success.
    return -1;
}

// Boot files on the eMMC boot partition: once, without the lock.
int PatchEmmcBoot(UPDATE_RUN *pRun)
{
    const bool bGroup = pRun->opts.bGroupUpdate;
    const char P = UPDATE_PHASE_FLASH;
    // Boot files "installed" into the bare mount point would live in memory only, and the run
    // would report an update that never reached the partition.
    if (!UPDTMountEmmcBoot())
        return Leave(pRun, 21, P);
    (void)SetUpdateProgress(P, 10);
    if (QELTBootInitPatch(grgEmmcPatchInfo, gnEmmcPatchInfo) < 0) {
        syslog(LOG_ERR, "%s:%d Fail to initialize patch info", __FILE__, __LINE__);
        (void)UPDTUmount(kBootMount);
        return Leave(pRun, 19, P);
    }
    (void)SetUpdateProgress(P, 20);
    if (!bGroup && QELTBootBackupPatch(grgEmmcPatchInfo, gnEmmcPatchInfo) < 0) {
        syslog(LOG_ERR, "%s:%d failed to backup images", __FILE__, __LINE__);
        (void)UPDTUmount(kBootMount);
        return Leave(pRun, 15, P);
    }
    (void)SetUpdateProgress(P, 30);
    // Installed once with no retry; on a failed install or verification the backup taken above is
    // restored unless this is a group update.
    if (QELTBootInstallPatch(grgEmmcPatchInfo, gnEmmcPatchInfo, pRun->opts.bSmallUpdate) != 0) {
        syslog(LOG_ERR, "%s:%d failed to install images", __FILE__, __LINE__);
        if (!bGroup)
            (void)QELTBootRestorePatch(grgEmmcPatchInfo, gnEmmcPatchInfo);
        (void)UPDTUmount(kBootMount);
        return Leave(pRun, 16, P);
    }
    (void)SetUpdateProgress(P, 40);
    if (QELTBootVerifyPatch(kBootMount) != 0) {
        syslog(LOG_ERR, "%s:%d failed to verify images", __FILE__, __LINE__);
        if (!bGroup)
            (void)QELTBootRestorePatch(grgEmmcPatchInfo, gnEmmcPatchInfo);
        (void)UPDTUmount(kBootMount);
        return Leave(pRun, 21, P);
    }
    (void)SetUpdateProgress(P, 50);
    (void)UPDTUmount(kBootMount);
    // -1 makes UpdateFlash go on to the flash partitions with a progress base of 50.
    return -1;
}

// The flash partitions, planned from the FIS directory; the base of the progress values is 0,
// or 50 after the eMMC boot files.
int PatchFlash(UPDATE_RUN *pRun, int nBase)
{
    const char P = UPDATE_PHASE_FLASH;
    int cbDir = 0;
    // An empty directory has nothing to plan from; a zero-byte buffer would only fail later.
    if (QELTMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &cbDir) < 0 || cbDir <= 0) {
        syslog(LOG_ERR, "%s:%d fail to get partition info", __FILE__, __LINE__);
        return Leave(pRun, 18, P);
    }
    // The buffer outlives this function: RunFailureTail's release step frees it on every path, and
    // its roll-back reads it first.
    pRun->pFisList = static_cast<fis_image_desc *>(std::malloc(static_cast<size_t>(cbDir)));
    if (!pRun->pFisList) {
        int err = errno;
        syslog(LOG_ERR, "%s:%d malloc fail, errno = %d, %s", __FILE__, __LINE__, err,
               strerror(err));
        return Leave(pRun, 21, P);
    }
    // The second call fills the buffer and answers the entry count.
    int nEntries = QELTMTDGetPartitionInfo(gszDevMtdPartition, pRun->pFisList, cbDir, &cbDir);
    if (nEntries < 0) {
        syslog(LOG_ERR, "%s:%d fail to get partition info", __FILE__, __LINE__);
        return Leave(pRun, 18, P);
    }
    // Set only after a successful read, so a tail reached earlier sees a count of 0.
    pRun->nFisList = nEntries;
    syslog(LOG_ERR, "%s:%d number of partitions = [%d]", __FILE__, __LINE__, nEntries);
    for (int i = 0; i < nEntries; ++i) {
        const fis_image_desc &e = pRun->pFisList[i];
        // %.16s prints at most 16 characters of the name.
        syslog(LOG_ERR, "%s:%d [%.16s]  0x%08X  0x%08X  0x%08X\n", __FILE__, __LINE__, e.name,
               e.flash_base, e.size, e.data_length);
    }
    (void)SetUpdateProgress(P, nBase + 10);
    if (UPDTInitPatchInfo(pRun->pFisList, nEntries) < 0) {
        syslog(LOG_ERR, "%s:%d fail to initialize patch info ", __FILE__, __LINE__);
        return Leave(pRun, 19, P);
    }
    (void)SetUpdateProgress(P, nBase + 20);
    if (!pRun->opts.bGroupUpdate && UPDTBackupOldPartition(pRun->pFisList, nEntries) < 0) {
        syslog(LOG_ERR, "%s:%d fail to backup old patch info ", __FILE__, __LINE__);
        return Leave(pRun, 15, P);
    }
    (void)SetUpdateProgress(P, nBase == 0 ? 60 : 80);
    if (UPDTDoPatch(pRun->pFisList, nEntries) < 0) {
        syslog(LOG_ERR, "%s:%d fail to patch new binaries!!", __FILE__, __LINE__);
        // From here the partitions may be partly written, so the tail must roll back.
        pRun->bNoRollBack = 0;
        return Leave(pRun, 20, P, UPDT_TAIL_ROLLBACK);
    }
    return -1;
}

// Entries past nSrc are zeroed up to UPDT_PATCH_TABLE_MAX so that nothing from an earlier table
// remains. nSrc must not exceed that maximum: the extra entries would not be copied, but the count
// would still say nSrc.
void CopyTable(PATCH_INFO *rgDst, int32_t *pnDst, const PATCH_INFO *rgSrc, size_t nSrc)
{
    for (size_t i = 0; i < UPDT_PATCH_TABLE_MAX; ++i)
        rgDst[i] = i < nSrc ? rgSrc[i] : PATCH_INFO{};
    *pnDst = static_cast<int32_t>(nSrc);
}

// The flash update of steps 4 to 8; -1 when it ended well, else the tail entry.
int UpdateFlash(UPDATE_RUN *pRun)
{
    syslog(LOG_ERR, "%s:%d ==== Start flash update ====", __FILE__, __LINE__);
    // A USB boot patches only the boot files. Otherwise the flash table, the eMMC table when
    // supported, the flash partition devices and the /dev/mtd5 directory are chosen.
    if (pRun->bUsbBoot) {
        CopyTable(grgPatchInfo, &gnPatchInfo, grgBootFilePatchInfo,
                  std::size(grgBootFilePatchInfo));
        syslog(LOG_ERR, "%s:%d The QeltBoot partitions exist.", __FILE__, __LINE__);
    } else {
        CopyTable(grgPatchInfo, &gnPatchInfo, grgFlashPatchInfo, std::size(grgFlashPatchInfo));
        if (gbSupportEmmcBoot) {
            CopyTable(grgEmmcPatchInfo, &gnEmmcPatchInfo, grgBootFilePatchInfo,
                      std::size(grgBootFilePatchInfo));
            syslog(LOG_ERR, "%s:%d The Emmc exist.", __FILE__, __LINE__);
        }
        for (size_t i = 0; i < std::size(grgPartitionDevice); ++i)
            grgPartitionDevice[i] = grgFlashPartitionDevice[i];
        gszDevMtdPartition = "/dev/mtd5";
        syslog(LOG_ERR, "%s:%d This is junior, gszDevMtdPartition=[%s]", __FILE__, __LINE__,
               gszDevMtdPartition);
    }
    (void)SetUpdateProgress(UPDATE_PHASE_START, 10);

    // ENOSYS means the driver has no such buffer, and the run goes on. Any other error stops with
    // 23 before anything has been written, so the release entry is enough.
    if (QELTPlatformDriverBuffer(1) != 0) {
        int err = errno;
        syslog(LOG_ERR, "%s:%d fail to malloc mtd driver buffer, error = %d, %s", __FILE__,
               __LINE__, err, strerror(err));
        if (err != ENOSYS) {
            WriteExtraMsg(kRebootText, __FILE__, __LINE__);
            return Leave(pRun, 23, UPDATE_PHASE_START);
        }
    }
    // The phase changes before the boot-loader script runs, so every failure from here on is
    // reported as a flash failure.
    pRun->cPhase = UPDATE_PHASE_FLASH;
    (void)SetUpdateProgress(UPDATE_PHASE_FLASH, 0);

    if (QELTRedBootUpdCheckAndApply() < 0) {
        syslog(LOG_ERR, "%s:%d fail to check if the uboot update is needed", __FILE__, __LINE__);
        return Leave(pRun, 19, UPDATE_PHASE_FLASH);
    }
    int nEntry;
    if (pRun->bUsbBoot) {
        nEntry = PatchBootDevice(pRun);
    } else {
        // eMMC boot files first; only when they end well (-1) do the flash partitions follow.
        nEntry = gbSupportEmmcBoot ? PatchEmmcBoot(pRun) : -1;
        if (nEntry < 0)
            nEntry = PatchFlash(pRun, gbSupportEmmcBoot ? 50 : 0);
    }
    if (nEntry >= 0)
        return nEntry;
    (void)SetUpdateProgress(UPDATE_PHASE_FLASH, 100);
    // bNoRollBack is cleared so that a post-action failure that names the roll-back entry restores
    // the flash.
    pRun->nCode = 0;
    pRun->bNoRollBack = 0;
    syslog(LOG_ERR, "%s:%d ==== Finish flash update ====", __FILE__, __LINE__);
    return -1;
}

} // namespace

// Mounts the eMMC boot partition at /tmp/bootmnt unless it is there already; true when a file
// system is mounted there afterwards.
extern "C" int UPDTMountEmmcBoot(void)
{
    char szCmd[128];
    // Its mode set outright: a default ACL on /tmp would override the umask, and a mount point
    // that others may write is not taken.
    std::snprintf(szCmd, sizeof szCmd, "/bin/mkdir -p -m 0755 %s > /dev/null 2>&1", kBootMount);
    if (std::system(szCmd) != 0)
        syslog(LOG_ERR, "%s:%d Fail to make directory [%s]", __FILE__, __LINE__, kBootMount);
    // A link or another user's directory planted at the name would carry the mount elsewhere;
    // one of ours that others may write (an earlier mkdir under a default ACL) is only closed.
    if (kit::SettleFixedDir(kBootMount, 0755) != 0 || !kit::IsFixedDir(kBootMount)) {
        syslog(LOG_ERR, "%s:%d refused the mount point [%s]: not a directory only root may write",
               __FILE__, __LINE__, kBootMount);
        syslog(LOG_ERR, "%s:%d Fail to mount volume [%s] on [%s]", __FILE__, __LINE__,
               kEmmcBootDevice, kBootMount);
        return 0;
    }
    {
        FsInfoPtr pInfo = MountedAt(kBootMount);
        // Only the eMMC device counts as already mounted; anything else at the point gets the
        // mount on top of it.
        if (pInfo && std::strcmp(pInfo->szDevice, kEmmcBootDevice) == 0) {
            syslog(LOG_ERR, "%s:%d root [%s] is already mounted on [%s]", __FILE__, __LINE__,
                   kEmmcBootDevice, kBootMount);
        } else {
            std::snprintf(szCmd, sizeof szCmd, "/bin/mount %s %s %s", "", kEmmcBootDevice,
                          kBootMount);
            if (std::system(szCmd) != 0)
                syslog(LOG_ERR, "%s:%d Fail to mount volume [%s] on [%s]", __FILE__, __LINE__,
                       kEmmcBootDevice, kBootMount);
        }
    }
    // Checks only that some file system is mounted there, not which device it is.
    return MountedAt(kBootMount) != nullptr ? 1 : 0;
}

extern "C" int RunUpdateRoad(UPDATE_RUN *pRun)
{
    const UPDATER_OPTIONS &o = pRun->opts;
    pRun->cPhase = UPDATE_PHASE_START;

    PATCH_VERSION_INFO patch = {};
    // A small update only compares unique strings; a group update skips analysis and leaves patch
    // zeroed; a full update analyses the patch, which StageUpgradeArchives uses later.
    if (o.bSmallUpdate) {
        if (int nCode = CheckSmallUpdate(); nCode != 0)
            return Leave(pRun, nCode, UPDATE_PHASE_START);
    } else if (!o.bGroupUpdate) {
        int nCode = AnalyzePatch(gbNoInitrd, &patch);
        if (nCode != 0) {
            // errno is saved before syslog can change it.
            int err = errno;
            syslog(LOG_ERR, "%s:%d fail to analyze, error = %d, %s", __FILE__, __LINE__, nCode,
                   strerror(err));
            return Leave(pRun, nCode, UPDATE_PHASE_START);
        }
    }

    RunPatchProgram();

    if (PatchHas("noflashupdate")) {
        syslog(LOG_ERR, "%s:%d ==== Skip flash update ====", __FILE__, __LINE__);
        // Nothing is written to the flash, so a later roll-back entry must leave it alone.
        pRun->bNoRollBack = 1;
    } else if (int nEntry = UpdateFlash(pRun); nEntry >= 0) {
        return nEntry;
    }

    pRun->cPhase = UPDATE_PHASE_POST;
    (void)SetUpdateProgress(UPDATE_PHASE_POST, 0);
    // Only a migration result of 61 ends the run; any other result lets the post-action continue.
    if (!o.bGroupUpdate && (!o.bSmallUpdate || o.bMigrationCopy) && !QLIBCConfIsUsbkorvane()) {
        if (SystemMigrationCopy() == 61)
            return Leave(pRun, 61, UPDATE_PHASE_POST, UPDT_TAIL_ROLLBACK);
    }
    if (!o.bGroupUpdate && !o.bSmallUpdate) {
        // Only full updates stage archives, using the patch information filled in by AnalyzePatch.
        if (int nCode = StageUpgradeArchives(&patch, o.bDecompress); nCode != 0)
            return Leave(pRun, nCode, UPDATE_PHASE_POST, UPDT_TAIL_ROLLBACK);
    }

    (void)SetUpdateProgress(UPDATE_PHASE_POST, 100);
    syslog(LOG_ERR, "%s:%d ==== Finish updater post-action ====", __FILE__, __LINE__);
    // The final phase is chosen by option and is then reported with progress 0.
    pRun->cPhase = o.bFinalPhaseS ? UPDATE_PHASE_END_S : UPDATE_PHASE_END;
    (void)SetUpdateProgress(pRun->cPhase, 0);
    // What the success line vouches for (the staged archive and its list) reaches the medium
    // first: the line, synced as it is written, must not outlive them in a power cut.
    if (!kit::SyncFileSystemOf(gszVolume))
        syslog(LOG_ERR, "%s:%d fail to sync %s, errno = %d", __FILE__, __LINE__, gszVolume, errno);
    syslog(LOG_ERR, "%s:%d Congratulations!! The update has been completed!!", __FILE__, __LINE__);
    WriteUpdateLog("Congratulations!! The update has been completed!!");
    pRun->nCode = 0;
    // With nCode 0, this entry makes the tail remove the flash backups and the earlier run's
    // backups, release the buffer and return 0.
    return UPDT_TAIL_REMOVE_BACKUPS;
}
