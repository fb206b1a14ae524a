// The patch's programs run as root from its directory, its images are flashed, its archives and
// packages are moved where the next boot installs them, and its texts are shown to the user: a
// patch that anyone but root may change, even after this check, is not one to run.
#include "common/only_root_may_change.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>

#include "kit.hpp"
#include "kit_fixed_name.hpp"

namespace updt {
namespace {

bool Refuse(const std::string &path, const struct stat &st, const char *szWhy)
{
    syslog(LOG_ERR, "%s:%d %s (owner %u, mode %04o) %s: the update is not run from there", __FILE__,
           __LINE__, path.c_str(), static_cast<unsigned>(st.st_uid),
           static_cast<unsigned>(st.st_mode & 07777), szWhy);
    return false;
}

bool Unreadable(const std::string &path)
{
    const int err = errno;
    syslog(LOG_ERR, "%s:%d failed to stat %s, errno = %d, %s", __FILE__, __LINE__, path.c_str(),
           err, std::strerror(err));
    return false;
}

// Every directory above `path`: one that others may write could have what lies below renamed
// away and another put in its place, unless the sticky bit keeps them from renaming entries they
// do not own.
bool Above(const std::string &path)
{
    std::string above(path);
    while (above.size() > 1) {
        const size_t slash = above.find_last_of('/');
        above.resize(slash == 0 ? 1 : slash);
        struct stat st;
        if (::lstat(above.c_str(), &st) != 0)
            return Unreadable(above);
        const char *szWhy = kit::WhyOthersMayChange(st);
        if (szWhy == kit::kNotRoots)
            return Refuse(above, st, szWhy);
        if (szWhy && (st.st_mode & S_ISVTX) == 0)
            return Refuse(above, st, "is writable by group or others without the sticky bit");
    }
    return true;
}

// Walks a tree by lstat alone, so that no FIFO or device is ever opened and no link followed but
// to judge where it leads; each directory is entered once, whatever links lead there again.
class Walk {
  public:
    // True the first time the directory is met.
    bool First(const struct stat &st) { return visited_.insert({st.st_dev, st.st_ino}).second; }

    // Every entry of the directory open at fd (taken over), which is at `path`.
    bool Tree(int fd, const std::string &path)
    {
        kit::UniqueFd owned(fd);
        std::unique_ptr<DIR, int (*)(DIR *)> dir(::fdopendir(fd), ::closedir);
        if (!dir)
            return Unreadable(path);
        (void)owned.release(); // the stream closes it now
        for (;;) {
            errno = 0;
            const struct dirent *e = ::readdir(dir.get());
            if (!e)
                break;
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                continue;
            const std::string entry = (path == "/" ? "" : path) + "/" + e->d_name;
            struct stat st;
            if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return Unreadable(entry);
            if (S_ISLNK(st.st_mode)) {
                if (!Link(entry))
                    return false;
                continue;
            }
            if (const char *szWhy = kit::WhyOthersMayChange(st))
                return Refuse(entry, st, szWhy);
            if (S_ISDIR(st.st_mode) && First(st)) {
                const int sub = ::openat(::dirfd(dir.get()), e->d_name,
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0 || !Tree(sub, entry))
                    return sub < 0 ? Unreadable(entry) : false;
            }
        }
        return errno == 0 || Unreadable(path);
    }

  private:
    // A link is what it leads to: that file or tree, and the directories on its real path as
    // those above the patch. One that leads nowhere cannot be judged.
    bool Link(const std::string &path)
    {
        const kit::MallocPtr<char> real(::realpath(path.c_str(), nullptr));
        if (!real)
            return Unreadable(path);
        if (!Above(real.get()))
            return false;
        struct stat st;
        if (::lstat(real.get(), &st) != 0)
            return Unreadable(real.get());
        if (const char *szWhy = kit::WhyOthersMayChange(st))
            return Refuse(real.get(), st, szWhy);
        if (!S_ISDIR(st.st_mode) || !First(st))
            return true;
        const int fd = ::open(real.get(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        return fd < 0 ? Unreadable(real.get()) : Tree(fd, real.get());
    }

    std::set<std::pair<dev_t, ino_t>> visited_;
};

} // namespace

bool OnlyRootMayChange(const char *szDir)
{
    kit::UniqueFd dir(::open(szDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!dir || ::fstat(dir.get(), &st) != 0)
        return Unreadable(szDir);
    if (const char *szWhy = kit::WhyOthersMayChange(st))
        return Refuse(szDir, st, szWhy);
    if (!Above(szDir))
        return false;
    // The shell would also wait for good on a FIFO at the script's name.
    for (const char *szName : {"updater_manutil", "uboot_do_upd.sh"}) {
        const std::string path = std::string(szDir) + "/" + szName;
        struct stat prog;
        if (::lstat(path.c_str(), &prog) != 0) {
            if (errno == ENOENT)
                continue;
            return Unreadable(path);
        }
        if (!S_ISREG(prog.st_mode))
            return Refuse(path, prog, "is not a regular file");
        if (const char *szWhy = kit::WhyOthersMayChange(prog))
            return Refuse(path, prog, szWhy);
    }
    Walk walk;
    walk.First(st);
    return walk.Tree(dir.release(), szDir);
}

} // namespace updt
