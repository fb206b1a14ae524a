// The patch's programs run as root from its directory, its images are flashed, its archives and
// packages are moved where the next boot installs them, and its texts are shown to the user: a
// patch that anyone but root may change, even after this check, is not one to run.
#include "common/only_root_may_change.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>

#include "kit.hpp"
#include "kit_who_may_change.hpp"

namespace updt {
namespace {

// The patch entry, a link, through which the walk reached what it judges now; empty when it
// judges the patch's own entries. A refusal names it too, so that the operator knows which entry
// of the patch to take away.
std::string gVia;

// "<entry> leads to " when `path` was reached through a link of the patch.
std::string LeadsTo(const std::string &path)
{
    return gVia.empty() || gVia == path ? std::string() : gVia + " leads to ";
}

bool Refuse(const std::string &path, const struct stat &st, const char *szWhy)
{
    syslog(LOG_ERR, "%s:%d %s%s (owner %u, mode %04o) %s: the update is not run from there",
           __FILE__, __LINE__, LeadsTo(path).c_str(), path.c_str(),
           static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777), szWhy);
    return false;
}

bool Unreadable(const std::string &path)
{
    const int err = errno;
    const std::string via = LeadsTo(path);
    if (via.empty())
        syslog(LOG_ERR, "%s:%d failed to stat %s, errno = %d, %s", __FILE__, __LINE__, path.c_str(),
               err, std::strerror(err));
    else
        syslog(LOG_ERR, "%s:%d %s%s: failed to stat it, errno = %d, %s", __FILE__, __LINE__,
               via.c_str(), path.c_str(), err, std::strerror(err));
    return false;
}

// Sets gVia for the time a link of the patch is judged; links met beyond it keep the first.
class Via {
  public:
    explicit Via(const std::string &entry) : bSet_(gVia.empty())
    {
        if (bSet_)
            gVia = entry;
    }
    ~Via()
    {
        if (bSet_)
            gVia.clear();
    }
    Via(const Via &) = delete;
    Via &operator=(const Via &) = delete;

  private:
    bool bSet_;
};

std::string Parent(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    return path.substr(0, slash == 0 ? 1 : slash);
}

// The names of a path or a link's text, in order.
std::deque<std::string> Parts(const std::string &text)
{
    std::deque<std::string> parts;
    for (size_t from = 0; from <= text.size();) {
        const size_t to = std::min(text.find('/', from), text.size());
        if (to > from)
            parts.push_back(text.substr(from, to - from));
        from = to + 1;
    }
    return parts;
}

// A directory on the way to what the patch holds: one that others may write could have what lies
// below renamed away and another put in its place, unless the sticky bit keeps them from renaming
// entries they do not own. *pShared tells whether others may add entries there all the same.
bool OnTheWay(const std::string &path, const struct stat &st, bool *pShared)
{
    const char *szWhy = kit::WhyOthersMayChange(st);
    if (szWhy == kit::kNotRoots)
        return Refuse(path, st, szWhy);
    if (szWhy && (st.st_mode & S_ISVTX) == 0)
        return Refuse(path, st, "is writable by group or others without the sticky bit");
    *pShared = szWhy != nullptr;
    return true;
}

bool OnTheWay(const std::string &path, bool *pShared)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return Unreadable(path);
    return OnTheWay(path, st, pShared);
}

// Every directory above `path`.
bool Above(const std::string &path)
{
    bool bShared = false;
    for (std::string above = path; above.size() > 1;) {
        above = Parent(above);
        if (!OnTheWay(above, &bShared))
            return false;
    }
    return true;
}

// Follows the link at `link` name by name, as the kernel does each time the name is used: every
// directory passed is judged as those above the patch, and a further link met on the way only
// where others could not put another in its place. The last name it leads to, not yet judged
// itself, in *pReal. A link that leads round in circles cannot be judged. One that leads to a name
// that is not there is a missing file (*pMissing), as for the update, where no one else could
// make that name: in a directory others may add names to it is refused.
bool Follow(const std::string &link, std::string *pReal, bool *pMissing)
{
    *pMissing = false;
    constexpr int kMaxLinks = 40; // the kernel's own limit
    std::string at = Parent(link), next = link;
    bool bShared = false;
    if (!OnTheWay(at, &bShared))
        return false;
    std::deque<std::string> names;
    for (int links = 1;; ++links) {
        // `next` is a link in the directory `at`.
        char szText[PATH_MAX];
        const ssize_t n = ::readlink(next.c_str(), szText, sizeof szText);
        if (n < 0 || links > kMaxLinks || static_cast<size_t>(n) == sizeof szText) {
            if (n >= 0)
                errno = links > kMaxLinks ? ELOOP : ENAMETOOLONG;
            return Unreadable(next);
        }
        const std::string text(szText, static_cast<size_t>(n));
        const std::deque<std::string> parts = Parts(text);
        names.insert(names.begin(), parts.begin(), parts.end());
        if (!text.empty() && text[0] == '/') {
            at.assign(1, '/'); // (not = "/": a false -Wrestrict of g++ 12)
            if (!OnTheWay(at, &bShared))
                return false;
        }
        for (;;) {
            if (names.empty()) {
                *pReal = at;
                return true;
            }
            const std::string name = names.front();
            names.pop_front();
            if (name == ".")
                continue;
            if (name == "..") {
                at = Parent(at);
                if (!OnTheWay(at, &bShared))
                    return false;
                continue;
            }
            next = (at == "/" ? "" : at) + "/" + name;
            struct stat st;
            if (::lstat(next.c_str(), &st) != 0) {
                if (errno != ENOENT || bShared)
                    return Unreadable(next);
                *pReal = next;
                *pMissing = true;
                return true;
            }
            if (S_ISLNK(st.st_mode)) {
                if (bShared && st.st_uid != 0)
                    return Refuse(next, st, kit::kNotRoots);
                break;
            }
            if (names.empty()) {
                *pReal = next;
                return true;
            }
            if (!S_ISDIR(st.st_mode)) {
                // A name below a file is as missing as one not there, and as sure to stay so as
                // the file itself: the same rule holds.
                std::string rest = next;
                for (const std::string &below : names)
                    rest += "/" + below;
                if (bShared) {
                    errno = ENOTDIR;
                    return Unreadable(rest);
                }
                *pReal = rest;
                *pMissing = true;
                return true;
            }
            at = next;
            if (!OnTheWay(at, st, &bShared))
                return false;
        }
    }
}

// The names the staging moves out of the patch to the volume's root, links and all (mv -T moves a
// link, not what it leads to): a relative link there resolves from its new place afterwards.
constexpr const char *kMovedNames[] = {"hda1.tgz", "indexdb.txz", "qelthdpack_img.txz", "packages"};
constexpr char kPackages[] = "packages";
constexpr char kLeavesMoved[] =
    "is a relative link that would lead elsewhere once the staging moves it";
constexpr char kIntoPatch[] =
    "is a link into the patch directory, which the staging moves from or leaves behind";

bool IsAbsoluteLink(const std::string &path)
{
    char c;
    return ::readlink(path.c_str(), &c, 1) == 1 && c == '/';
}

bool IsMovedName(const char *szName)
{
    return std::any_of(std::begin(kMovedNames), std::end(kMovedNames),
                       [&](const char *szMoved) { return std::strcmp(szName, szMoved) == 0; });
}

// Whether the link at `link`, inside the tree at `root` that the staging moves whole, leads to
// the same file wherever the tree stands: resolved as the kernel would, it either stays inside
// the tree or meets an absolute link (or is one) before it leaves. A name missing on the way
// resolves alike from both places; what it leads to is judged by the walk itself.
bool StaysInside(const std::string &root, const std::string &link)
{
    constexpr int kMaxLinks = 40;
    std::string at = Parent(link), next = link; // `at` is root or below it
    std::deque<std::string> names;
    for (int links = 0; links <= kMaxLinks; ++links) {
        char szText[PATH_MAX];
        const ssize_t n = ::readlink(next.c_str(), szText, sizeof szText);
        if (n <= 0 || static_cast<size_t>(n) == sizeof szText || szText[0] == '/')
            return true;
        const std::deque<std::string> parts = Parts(std::string(szText, static_cast<size_t>(n)));
        names.insert(names.begin(), parts.begin(), parts.end());
        for (;;) {
            if (names.empty())
                return true;
            const std::string name = names.front();
            names.pop_front();
            if (name == ".")
                continue;
            if (name == "..") {
                if (at == root)
                    return false;
                at = Parent(at);
                continue;
            }
            next = at + "/" + name;
            struct stat st;
            if (::lstat(next.c_str(), &st) != 0)
                return true;
            if (S_ISLNK(st.st_mode))
                break;
            if (!S_ISDIR(st.st_mode))
                return true;
            at = next;
        }
    }
    return true; // a cycle: the walk itself refuses it
}

// Walks a tree by lstat alone, so that no FIFO or device is ever opened and no link followed but
// to judge where it leads; each directory is entered once, whatever links lead there again.
class Walk {
  public:
    // `root` is the patch directory.
    explicit Walk(std::string root) : root_(std::move(root)), packages_(root_ + "/" + kPackages) {}

    // True the first time the directory is met.
    bool First(const struct stat &st) { return visited_.insert({st.st_dev, st.st_ino}).second; }

    // Every entry of the directory open at fd (taken over), which is at `path`.
    bool Tree(int fd, const std::string &path)
    {
        kit::UniqueFd owned(fd);
        if (const char *szWhy = kit::WhyDefaultAclLetsOthersWrite(fd)) {
            struct stat st;
            return ::fstat(fd, &st) != 0 ? Unreadable(path) : Refuse(path, st, szWhy);
        }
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
                const bool bMoved = IsMoved(path, e->d_name);
                if (bMoved && !Moves(path, entry))
                    return Refuse(entry, st, kLeavesMoved);
                if (!Link(entry, bMoved ? &st : nullptr))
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
    // Whether szName in the directory at `path` is moved by the staging, itself or in the tree
    // that holds it.
    bool IsMoved(const std::string &path, const char *szName) const
    {
        return (path == root_ && IsMovedName(szName)) || Within(path, packages_);
    }

    // Whether the moved link `entry` in the directory at `path` leads to the same file after the
    // staging has moved it or the tree that holds it.
    bool Moves(const std::string &path, const std::string &entry) const
    {
        return path == root_ ? IsAbsoluteLink(entry) : StaysInside(packages_, entry);
    }

    static bool Within(const std::string &path, const std::string &dir)
    {
        return path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0;
    }

    // A link is what it leads to: that file or tree, and the way there (Follow). One that the
    // staging moves (pMoved, its own lstat) may not lead into the patch directory, through
    // whatever links: once moved, it would name what the move emptied or what the operator
    // removes with the unpacked patch, a name that others may make again on a shared volume.
    // A relative one that stays inside packages is moved with what it leads to.
    bool Link(const std::string &path, const struct stat *pMoved = nullptr)
    {
        const Via via(path);
        std::string real;
        bool bMissing;
        if (!Follow(path, &real, &bMissing))
            return false;
        if (pMoved && Within(real, root_) && IsAbsoluteLink(path))
            return Refuse(path, *pMoved, kIntoPatch);
        if (bMissing)
            return true;
        struct stat st;
        if (::lstat(real.c_str(), &st) != 0)
            return Unreadable(real);
        if (const char *szWhy = kit::WhyOthersMayChange(st))
            return Refuse(real, st, szWhy);
        if (!S_ISDIR(st.st_mode) || !First(st))
            return true;
        const int fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        return fd < 0 ? Unreadable(real) : Tree(fd, real);
    }

    const std::string root_;
    const std::string packages_;
    std::set<std::pair<dev_t, ino_t>> visited_;
};

} // namespace

bool OnlyRootMayChange(const char *szDir, const char *szVolume)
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
    // What the run makes on the volume's root (the staged archives, the boot files' backups)
    // takes that directory's default ACL.
    if (szVolume && *szVolume) {
        kit::UniqueFd volume(::open(szVolume, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat root;
        if (!volume && errno != ENOENT)
            return Unreadable(szVolume);
        if (volume) {
            if (::fstat(volume.get(), &root) != 0)
                return Unreadable(szVolume);
            if (const char *szWhy = kit::WhyDefaultAclLetsOthersWrite(volume.get()))
                return Refuse(szVolume, root, szWhy);
        }
    }
    Walk walk(szDir);
    walk.First(st);
    return walk.Tree(dir.release(), szDir);
}

} // namespace updt
