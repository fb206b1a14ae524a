// The roll-back of the flash patch: every partition the plan rewrote gets back its old range,
// contents and FIS entry from the backups and the FIS list read before the patch.
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>

#include "flash/flash_engine.hpp"
#include "kit.hpp"
#include "kit_text.hpp"

namespace {

// The backup must be whole before its partition is erased: an erased boot loader without a
// copy to put back leaves a unit that does not start.
bool BackupIsWhole(const std::string &path, uint32_t cbPartition)
{
    kit::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    return fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<uint64_t>(st.st_size) == cbPartition;
}

} // namespace

extern "C" int UPDTRollBack(const fis_image_desc *rgEntry, int nEntry)
{
    if (!rgEntry || nEntry < 1) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    if (gnPatchInfo < 1)
        return 0;
    for (int i = 0; i < gnPatchInfo; ++i) {
        const PATCH_INFO &entry = grgPatchInfo[i];
        if (!entry.fNeedUpdate) {
            syslog(LOG_ERR, "%s: skip recoverying [%s]", __func__, entry.szPart);
            continue;
        }
        int idx = GetIdxByName(entry.szPart, rgEntry, nEntry);
        if (idx < 0) {
            syslog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", __func__, __LINE__, i,
                   entry.szPart ? entry.szPart : "(null)");
            return -1;
        }
        const char *szDev = SzUPDTGetDeviceByName(entry.szPart);
        if (!szDev) {
            syslog(LOG_ERR, "%s(%d): fail to get device path", __func__, __LINE__);
            return -1;
        }
        const fis_image_desc &old = rgEntry[idx];
        const std::string name = updt::flash::FisName(old);
        const std::string backup = std::string(gszUpdaterDir) + "/b@ckup/mtd_" + name;
        char szCmd[256];
        int n = std::snprintf(szCmd, sizeof szCmd, "/bin/dd if=%s of=%s bs=131072",
                              kit::ShellQuote(backup).c_str(), kit::ShellQuote(szDev).c_str());
        if (n < 0 || static_cast<size_t>(n) >= sizeof szCmd) {
            syslog(LOG_ERR, "%s(%d): the restore command of [%s] does not fit in %zu bytes",
                   __func__, __LINE__, name.c_str(), sizeof szCmd);
            return -1;
        }
        // A partition the patch never erased nor wrote still holds what its backup holds, under
        // its old FIS entry: erasing it again would only open a window the patch never opened.
        if (!updt::flash::Touched(old.flash_base, old.size)) {
            if (updt::flash::RangeWasSet(szDev) &&
                QELTMTDModifyPartitionSize(szDev, old.flash_base, old.size) != 0) {
                syslog(LOG_ERR, "%s: QELTMTDModifyPartitionSize() fail", __func__);
                return -1;
            }
            syslog(LOG_ERR, "%s: skip recoverying [%s]", __func__, entry.szPart);
            continue;
        }
        if (!BackupIsWhole(backup, old.size)) {
            syslog(LOG_ERR,
                   "%s(%d): backup [%s] is missing, unreadable or not %u bytes; [%s] "
                   "left as it is",
                   __func__, __LINE__, backup.c_str(), old.size, szDev);
            return -1;
        }

        if (QELTMTDModifyPartitionSize(szDev, old.flash_base, old.size) != 0) {
            syslog(LOG_ERR, "%s: QELTMTDModifyPartitionSize() fail", __func__);
            return -1;
        }
        if (QELTMTDUnlock(szDev) != 0) {
            syslog(LOG_ERR, "%s: unlock [%s] fail", __func__, szDev);
            return -1;
        }
        syslog(LOG_ERR, "%s:%d(%s) QELTMTDErasePartition(%s)...", __FILE__, __LINE__, __func__,
               szDev);
        if (QELTMTDErasePartition(szDev) != 0) {
            syslog(LOG_ERR, "%s: QELTMTDErasePartition() fail", __func__);
            return -1;
        }
        syslog(LOG_ERR, "%s(%d): command=[%s]", __func__, __LINE__, szCmd);
        if (UPDTExecute(szCmd) != 0)
            return -1;
        FIS_ENTRY_UPDATE update{};
        kit::CopyField(update.name, name);
        update.flash_base = old.flash_base;
        update.size = old.size;
        update.data_length = old.data_length;
        if (QELTMTDModifyFISEntry(gszDevMtdPartition, &update) != 0) {
            syslog(LOG_ERR, "%s: QELTMTDModifyFISEntry() fail", __func__);
            return -1;
        }
    }
    return 0;
}
