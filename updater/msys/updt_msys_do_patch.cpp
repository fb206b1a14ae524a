// The second engine's patch: re-partition when an image does not fit, then dd every partition
// that needs it from its image or its backup.
#include <cstdio>
#include <sys/stat.h>
#include <syslog.h>

#include "kit_text.hpp"
#include "msys/msys_engine.hpp"

namespace {

// Where partition j is written from: its image in the updater directory, else its backup.
struct Source {
    char szPath[256];
    bool bBackup = false;
    bool bFound = false;
    uint64_t cbSize = 0;
};

// False (logged) when a path does not fit its buffer: a cut path names another file.
bool FindSource(int j, const fis_image_desc &rec, Source &src)
{
    const PATCH_INFO &entry = grgPatchInfo[j];
    struct stat st {};
    if (entry.szFile) {
        if (!kit::JoinPath(src.szPath, gszUpdaterDir, entry.szFile)) {
            syslog(LOG_ERR, "%s(%d): the image path of [%s] does not fit in %zu bytes",
                   "UPDTMSysDoPatch", __LINE__, entry.szPart, sizeof src.szPath);
            return false;
        }
        if (::stat(src.szPath, &st) == 0) {
            src.bFound = true;
            src.cbSize = static_cast<uint64_t>(st.st_size);
            return true;
        }
    }
    src.bBackup = true;
    if (!updt::msys::BackupPath(src.szPath, rec)) {
        syslog(LOG_ERR, "%s(%d): the backup path of [%s] does not fit in %zu bytes",
               "UPDTMSysDoPatch", __LINE__, entry.szPart, sizeof src.szPath);
        return false;
    }
    src.bFound = ::stat(src.szPath, &st) == 0;
    src.cbSize = src.bFound ? static_cast<uint64_t>(st.st_size) : 0;
    return true;
}

bool WriteCommand(int j, const fis_image_desc &rec, char (&szCmd)[256])
{
    Source src;
    if (!FindSource(j, rec, src))
        return false;
    // A partition that gave units away is smaller than its backup, which holds the whole old
    // partition; its data lies within the new size, and only that much is copied: dd past the
    // end of the device would fail.
    const uint32_t nUnits = updt::msys::UnitsOf(grgPatchInfo[j].size, updt::msys::kUnit);
    uint32_t nCount = 0;
    if (src.bBackup && src.cbSize > uint64_t{nUnits} * updt::msys::kUnit)
        nCount = nUnits;
    return updt::msys::DdCommand(szCmd, src.szPath, j, nCount, "UPDTMSysDoPatch");
}

} // namespace

extern "C" int UPDTMSysDoPatch(fis_image_desc *rgEntry, int nEntry, int *pbRepartitioned)
{
    if (!rgEntry || nEntry <= 0) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    if (gnPatchInfo < 1)
        return 0;
    if (!pbRepartitioned || !updt::msys::PatchTableCoversFlash() || nEntry < gnPatchInfo) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }

    bool bNeedRepartition = false;
    for (int i = 0; i < gnPatchInfo; ++i)
        bNeedRepartition = bNeedRepartition || grgPatchInfo[i].balance < 0;
    if (bNeedRepartition) {
        syslog(LOG_ERR, "%s(%d): NEED RE-PARTITION!!", __func__, __LINE__);
        // The unit size comes from the plan; without it there are no units to give the kernel.
        if (gEraseBlockSize == 0) {
            syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
            return -1;
        }
        if (gbGroupUpdate) {
            for (int i = 0; i < gnPatchInfo; ++i) {
                struct stat st {};
                const char *szFile = grgPatchInfo[i].szFile;
                if (!szFile || ::stat(szFile, &st) != 0) {
                    syslog(LOG_ERR, "%s(%d): failed to update. [%s] does not exist", __func__,
                           __LINE__, szFile ? szFile : "(null)");
                    return -1;
                }
            }
        }
        // The format wipes the flash: from then on each partition's old content exists only in
        // its backup, so every partition must have its image or its backup first.
        for (int j = 0; j < gnPatchInfo; ++j) {
            Source src;
            if (!FindSource(j, rgEntry[j], src))
                return -1;
            if (!src.bFound) {
                syslog(LOG_ERR, "%s(%d): failed to update. [%s] does not exist", __func__, __LINE__,
                       src.szPath);
                return -1;
            }
        }
        if (ErrUPDTAdjustPartitionSize(grgPatchInfo, gnPatchInfo) == -1) {
            syslog(LOG_ERR, "%s(%d): fail to resize", __func__, __LINE__);
            return -1;
        }
        MSYS_PARTITION_UNITS units;
        for (int j = 0; j < updt::msys::kPartitions; ++j)
            units[j] = updt::msys::UnitsOf(grgPatchInfo[j].size, gEraseBlockSize);
        char szCmd[256];
        for (int j = 0; j < gnPatchInfo; ++j)
            if (!WriteCommand(j, rgEntry[j], szCmd))
                return -1;
        // Set before the format: a format that wiped the flash and a partition request that
        // then failed still leave a flash that the roll-back must re-partition.
        *pbRepartitioned = 1;
        if (UPDTMSysFormat(units, updt::msys::kPartitions) == -1) {
            syslog(LOG_ERR, "%s(%d): fail to resize", __func__, __LINE__);
            return -1;
        }
    }

    int v = 65;
    for (int j = 0; j < gnPatchInfo; ++j, v += 5) {
        const PATCH_INFO &entry = grgPatchInfo[j];
        if (*pbRepartitioned == 0 && entry.fNeedUpdate == 0) {
            syslog(LOG_ERR, "%s: skip updating [%s]", __func__, entry.szPart);
            continue;
        }
        char szCmd[256];
        if (!WriteCommand(j, rgEntry[j], szCmd))
            return -1;
        syslog(LOG_ERR, "szCmd=[%s]", szCmd);
        if (UPDTExecute(szCmd) != 0)
            return -1;
        SetUpdateProgress(UPDATE_PHASE_FLASH, v);
        syslog(LOG_ERR, "%s: Finish updating [%s]", __func__, entry.szPart);
    }
    return 0;
}
