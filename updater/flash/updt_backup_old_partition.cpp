// The backup of every flash partition before the patch, beside the patch in b@ckup.
#include <cstdio>
#include <string>
#include <syslog.h>

#include "flash/flash_engine.hpp"
#include "kit_text.hpp"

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
    return 0;
}
