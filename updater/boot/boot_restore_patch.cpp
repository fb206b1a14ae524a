// The restore of the boot files from their backups after a failed install or verification.
#include <cstdlib>
#include <string>
#include <syslog.h>
#include <unistd.h>

#include "kit_text.hpp"
#include "updater.h"

namespace {

constexpr const char *kBootMount = "/tmp/bootmnt";
constexpr const char *kBackupDir = "qeltb@ckup";

} // namespace

extern "C" int QELTBootRestorePatch(PATCH_INFO *rgPatchInfo, int nPatchInfo)
{
    if (!rgPatchInfo && nPatchInfo > 0)
        return -1;
    int result = 0;
    for (int i = 0; i < nPatchInfo; ++i) {
        const PATCH_INFO &entry = rgPatchInfo[i];
        if (entry.fNeedUpdate != 1) {
            syslog(LOG_ERR, "%s:%d Skip restoring [%s]", __FILE__, __LINE__, entry.szPart);
            continue;
        }
        syslog(LOG_ERR, "%s:%d Restoring [%s]", __FILE__, __LINE__, entry.szPart);
        const std::string backup = std::string(gszVolume) + "/" + kBackupDir + "/" + entry.szPart;
        const std::string target = std::string(kBootMount) + "/" + entry.szPart;
        int ret;
        if (access(backup.c_str(), F_OK) == 0) {
            // Quoted as single words: double quotes would still run "$(...)" in a volume path.
            const std::string cmd =
                "/bin/cp -f -- " + kit::ShellQuote(backup) + " " + kit::ShellQuote(target);
            ret = std::system(cmd.c_str());
            syslog(LOG_ERR, "%s:%d Copying file [%s] as [%s], result[%d]", __FILE__, __LINE__,
                   backup.c_str(), target.c_str(), ret);
        } else {
            // The backup drops earlier copies, so none means the file was not there before.
            ret = unlink(target.c_str());
            syslog(LOG_ERR, "%s:%d Removing file [%s], result[%d]", __FILE__, __LINE__,
                   target.c_str(), ret);
        }
        if (ret != 0) {
            syslog(LOG_ERR, "%s:%d Restore [%s] fail, remove it from qeltboot", __FILE__, __LINE__,
                   entry.szPart);
            result = -1;
        }
    }
    return result;
}
