// The backup of the boot files that the install is about to replace, on the update's volume.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "kit.hpp"
#include "kit_fixed_name.hpp"
#include "kit_text.hpp"
#include "updater.h"

namespace {

constexpr const char *kBootMount = "/tmp/bootmnt";
constexpr const char *kBackupDir = "qeltb@ckup";

// An earlier run's backup directory is kept only where root alone could have put what it holds
// there and can add to it, which a directory others may write, or one whose default ACL hands
// write on the backups to others, is not. A link is never followed: whoever may change a
// directory on its way could swap what it holds.
bool Trusted(const std::string &dir)
{
    struct stat st;
    kit::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return fd && fstat(fd.get(), &st) == 0 && !kit::WhyOthersMayChange(st, geteuid()) &&
           !kit::WhyDefaultAclLetsOthersWrite(fd.get());
}

// Makes way for this run's backups, so that they go into a directory made afresh and no backup
// of another version outlives a copy that fails now. An earlier run's may be the only copy of
// boot files that run overwrote and never put back (it was killed, or the power cut): a trusted
// one goes aside under the one name qeltb@ckup.prev, one generation, and what stood at that
// name before (an older generation, or anything another user put there) goes. Anything else at
// the name is removed, a directory others may change closed to them before it is emptied
// (kit::RemoveTree). 0, or -1 with errno.
int MakeWay(const std::string &dir, const std::string &prev)
{
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : -1;
    if (!Trusted(dir))
        return kit::RemoveTree(dir.c_str());
    if (kit::RemoveTree(prev.c_str()) != 0 || rename(dir.c_str(), prev.c_str()) != 0)
        return -1;
    syslog(LOG_ERR, "%s:%d earlier boot-file backups kept in %s", __FILE__, __LINE__, prev.c_str());
    return 0;
}

} // namespace

extern "C" int QELTBootBackupPatch(PATCH_INFO *rgPatchInfo, int nPatchInfo)
{
    if (!rgPatchInfo && nPatchInfo > 0)
        return -1;
    // Every name goes into the commands as one quoted word after "--": a volume path may hold
    // blanks, quotes or "$(...)", and none of it may change the command.
    const std::string backupDir = std::string(gszVolume) + "/" + kBackupDir;
    const std::string mkdirCmd = "/bin/mkdir -p -- " + kit::ShellQuote(backupDir);
    // On a volume others may write, a link or a directory of theirs planted at the name would
    // take the copies of the boot files wherever they chose; the directory made there is one
    // only root may write, whatever umask the updater was started with.
    const bool bShared = kit::InSharedDir(backupDir.c_str());
    bool bMade;
    {
        std::optional<kit::UmaskGuard> umaskGuard;
        if (bShared) {
            const mode_t callers = ::umask(022);
            ::umask(callers);
            umaskGuard.emplace(callers | 022); // a stricter umask of the caller's is kept
        }
        bMade = !kit::fixed_name::RefusedDir(backupDir.c_str()) &&
                MakeWay(backupDir, backupDir + ".prev") == 0 &&
                std::system(mkdirCmd.c_str()) == 0 &&
                (!bShared || kit::IsFixedDir(backupDir.c_str())) && Trusted(backupDir);
    }
    if (!bMade) {
        syslog(LOG_ERR, "%s:%d fail to create %s.", __FILE__, __LINE__, kBackupDir);
        return -1;
    }
    for (int i = 0; i < nPatchInfo; ++i) {
        const PATCH_INFO &entry = rgPatchInfo[i];
        if (entry.fNeedUpdate != 1)
            continue;
        const std::string cmd = "cp -f -- " +
                                kit::ShellQuote(std::string(kBootMount) + "/" + entry.szPart) +
                                " " + kit::ShellQuote(backupDir);
        if (std::system(cmd.c_str()) != 0 && entry.fRequired) {
            syslog(LOG_ERR, "%s:%d fail to backup images. %s", __FILE__, __LINE__, cmd.c_str());
            return -1;
        }
    }
    // cp leaves the copies in the page cache: a power cut in the install that follows would lose
    // them together with the boot files they stand for.
    if (!kit::SyncFileSystemOf(backupDir.c_str())) {
        syslog(LOG_ERR, "%s:%d fail to sync %s, errno = %d", __FILE__, __LINE__, backupDir.c_str(),
               errno);
        return -1;
    }
    return 0;
}
