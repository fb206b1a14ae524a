// The second engine's roll-back: the old partition sizes when the patch re-partitioned, then
// every partition from its backup.
#include <sys/stat.h>
#include <syslog.h>

#include "msys/msys_engine.hpp"

// Writes each planned partition back from its backup. When bRepartitioned is 1, it first formats
// the flash back to the sizes held in rgEntry. nEntry must be at least gnPatchInfo, which
// PatchTableCoversFlash keeps at or above kPartitions, so all kPartitions records can be read.
extern "C" int UPDTMSysRollBack(fis_image_desc *rgEntry, int nEntry, int bRepartitioned)
{
    if (!rgEntry || nEntry <= 0 || !updt::msys::PatchTableCoversFlash() || nEntry < gnPatchInfo) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    if (bRepartitioned == 1) {
        // A unit size of 0 means no plan set it, so there are no units to give the format.
        if (gEraseBlockSize == 0) {
            syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
            return -1;
        }
        // A format without a backup, or a command, for every partition would wipe what cannot be
        // put back.
        for (int j = 0; j < gnPatchInfo; ++j) {
            char szBackup[256];
            char szCmd[256];
            struct stat st {};
            if (!updt::msys::BackupPath(szBackup, rgEntry[j]) || ::stat(szBackup, &st) != 0) {
                syslog(LOG_ERR, "%s(%d): backup [%s] not found, nothing restored", __func__,
                       __LINE__, szBackup);
                return -1;
            }
            // The command is built and discarded only to prove it fits before the format wipes the
            // flash.
            if (!updt::msys::DdCommand(szCmd, szBackup, j, 0, __func__))
                return -1;
        }
        MSYS_PARTITION_UNITS units;
        // Each size is rounded up to whole units: a size one byte over 3 units gives 4.
        for (int j = 0; j < updt::msys::kPartitions; ++j)
            units[j] = updt::msys::UnitsOf(rgEntry[j].size, gEraseBlockSize);
        if (UPDTMSysFormat(units, updt::msys::kPartitions) == -1) {
            syslog(LOG_ERR, "%s(%d): fail to resize", __func__, __LINE__);
            return -1;
        }
    }
    for (int j = 0; j < gnPatchInfo; ++j) {
        char szBackup[256];
        char szCmd[256];
        if (!updt::msys::BackupPath(szBackup, rgEntry[j])) {
            syslog(LOG_ERR, "%s(%d): the backup path of [%s] does not fit in %zu bytes", __func__,
                   __LINE__, grgPatchInfo[j].szPart, sizeof szBackup);
            return -1;
        }
        // With count 0, dd writes the whole backup.
        if (!updt::msys::DdCommand(szCmd, szBackup, j, 0, __func__))
            return -1;
        syslog(LOG_ERR, "%s(%d): command=[%s]", __func__, __LINE__, szCmd);
        // Stops at the first failing partition, and the partitions after it are left unrestored.
        if (UPDTExecute(szCmd) != 0)
            return -1;
        // Reports 65, 70, 75 and so on, the same steps the patch reports.
        SetUpdateProgress(UPDATE_PHASE_FLASH, 65 + 5 * j);
        syslog(LOG_ERR, "%s: Finish updating [%s]", __func__, grgPatchInfo[j].szPart);
    }
    return 0;
}
