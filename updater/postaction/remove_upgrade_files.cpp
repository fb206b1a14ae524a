// Removal of the staged upgrade files: the staging's failure path and the roll-back's last step.
#include <cstdio>
#include <syslog.h>
#include <unistd.h>

#include "updater.h"

extern "C" void RemoveUpgradeFiles(void)
{
    // The staged checksum list stays: it describes nothing once its archive is gone.
    static const struct {
        const char *szName;
        bool bDirectory;
    } rgStaged[] = {
        {"QeltUpgrade.tar", false},
        {"QeltUpgrade.tar.gz", false},
        {"QeltUpgradePackages", true},
        {"QeltUpgradeIndexdb.txz", false},
        {"QeltUpgradeQelthdpackImg.txz", false},
    };
    for (const auto &staged : rgStaged) {
        char szPath[4096];
        std::snprintf(szPath, sizeof szPath, "%s/%s", gszVolume, staged.szName);
        if (access(szPath, F_OK) != 0)
            continue;
        if (!staged.bDirectory) {
            if (unlink(szPath) != 0)
                syslog(LOG_ERR, "%s:%d unlink %s fail [%m]", __FILE__, __LINE__, szPath);
        } else if (QLIBCProcExec("/bin/rm", "-rf", "--", szPath, nullptr) != 0) {
            syslog(LOG_ERR, "%s:%d remove %s fail [%m]", __FILE__, __LINE__, szPath);
        }
    }
}
