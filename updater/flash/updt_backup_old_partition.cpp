// The backup of every flash partition before the patch, beside the patch in b@ckup.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <syslog.h>

#include "flash/flash_engine.hpp"
#include "kit.hpp"
#include "kit_text.hpp"

namespace {

// An earlier run's backups may be the only copy of what that run erased: a run killed in its
// patch leaves a torn flash that a new backup would copy. They go aside, one generation; an
// older generation already there is kept instead, as it was taken before the earlier run.
bool KeepEarlierBackups(const std::string &dir, const std::string &prev)
{
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0)
        return errno == ENOENT;
    if (lstat(prev.c_str(), &st) == 0) {
        syslog(LOG_ERR, "%s(%d): earlier backups kept in [%s], [%s] replaced",
               "UPDTBackupOldPartition", __LINE__, prev.c_str(), dir.c_str());
        return true;
    }
    if (errno != ENOENT || rename(dir.c_str(), prev.c_str()) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to keep earlier backups [%s] as [%s], errno = %d",
               "UPDTBackupOldPartition", __LINE__, dir.c_str(), prev.c_str(), errno);
        return false;
    }
    syslog(LOG_ERR, "%s(%d): earlier backups kept in [%s]", "UPDTBackupOldPartition", __LINE__,
           prev.c_str());
    return true;
}

} // namespace

extern "C" int UPDTBackupOldPartition(const fis_image_desc *rgEntry, int nEntry)
{
    if (!rgEntry || nEntry < 1) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    // Every partition must have a device before the old backups are removed and any is made.
    for (int i = 0; i < nEntry; ++i) {
        if (!SzUPDTGetDeviceByName(updt::flash::FisName(rgEntry[i]).c_str())) {
            syslog(LOG_ERR, "%s(%d): fail to get device path", __func__, __LINE__);
            return -1;
        }
    }

    const std::string dir = std::string(gszUpdaterDir) + "/b@ckup";
    if (!KeepEarlierBackups(dir, dir + ".prev"))
        return -1;
    const std::string quotedDir = kit::ShellQuote(dir);
    const std::string cmd = "/bin/rm -rf " + quotedDir + "; /bin/mkdir -p " + quotedDir;
    syslog(LOG_ERR, "szCmd=[%s]", cmd.c_str());
    if (UPDTExecute(cmd.c_str()) != 0)
        return -1;

    int v = 30;
    for (int i = 0; i < nEntry; ++i) {
        const std::string name = updt::flash::FisName(rgEntry[i]);
        const char *szDev = SzUPDTGetDeviceByName(name.c_str());
        if (!szDev) {
            syslog(LOG_ERR, "%s(%d): fail to get device path", __func__, __LINE__);
            return -1;
        }
        char szCmd[256];
        int n = std::snprintf(szCmd, sizeof szCmd, "/bin/dd if=%s of=%s bs=16384",
                              kit::ShellQuote(szDev).c_str(),
                              kit::ShellQuote(dir + "/mtd_" + name).c_str());
        // A cut command would copy to another file, or nowhere.
        if (n < 0 || static_cast<size_t>(n) >= sizeof szCmd) {
            syslog(LOG_ERR, "%s(%d): the backup command of [%s] does not fit in %zu bytes",
                   __func__, __LINE__, name.c_str(), sizeof szCmd);
            return -1;
        }
        syslog(LOG_ERR, "%s(%d): command=[%s]", __func__, __LINE__, szCmd);
        if (UPDTExecute(szCmd) != 0)
            return -1;
        SetUpdateProgress(UPDATE_PHASE_FLASH, v);
        v += 5;
    }
    // dd leaves the copies in the page cache: a power cut in the first erase would lose them
    // together with the partition.
    if (!kit::SyncFileSystemOf(dir.c_str())) {
        syslog(LOG_ERR, "%s(%d): fail to sync [%s], errno = %d", __func__, __LINE__, dir.c_str(),
               errno);
        return -1;
    }
    return 0;
}
