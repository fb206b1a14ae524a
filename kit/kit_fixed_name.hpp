// Files opened by a fixed name in a directory that every local user may write, such as /tmp:
// /tmp/update.progress, /tmp/update.message, /tmp/cksum.tmp, /tmp/bootmnt and the like. Anyone
// can put a link, a FIFO, a device, a directory or a file of their own at such a name before
// this root process opens it; these helpers keep one rule for all of them.
#pragma once

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>

#include "kit.hpp"
#include "kit_who_may_change.hpp"

namespace kit {

namespace fixed_name {

// Only what this process made itself can be trusted there: a regular file of its effective
// user with no second name (a hard link could be any file of ours elsewhere) that no one else
// may write (whoever opened one that was, say by an earlier run under umask 000, may still hold
// it open for writing).
inline bool IsOurs(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
           !WhyOthersMayChange(st, ::geteuid());
}

inline const char *Describe(const struct stat &st)
{
    if (S_ISDIR(st.st_mode))
        return "a directory";
    if (S_ISLNK(st.st_mode))
        return "a symbolic link";
    if (S_ISFIFO(st.st_mode))
        return "a FIFO";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    if (!S_ISREG(st.st_mode))
        return "a device";
    if (st.st_uid != ::geteuid())
        return "a file of another user";
    return st.st_nlink != 1 ? "a file with other names" : "a file others may write";
}

// Fails with EPERM; a caller that meant to create the file logs why.
inline int Refuse(const char *path, int flags, const char *what, int err)
{
    if (flags & O_CREAT)
        syslog(LOG_ERR, "%s: refused to open the fixed name: %s is in its place (%s)", path, what,
               std::strerror(err));
    errno = EPERM;
    return -1;
}

// A directory where others may rename our entries without the sticky bit (a /tmp or volume root
// of mode 0777, or with group write, an ACL's mask among it, or one of another user) gives no
// fixed name a meaning: any check made there can be undone before the name is used. Fails with
// EPERM, logged.
inline bool RefusedDir(const char *path)
{
    if (DirWritersOfParent(path) != DirWriters::Anyone)
        return false;
    syslog(LOG_ERR,
           "%s: refused to use the fixed name: others may rename entries in its "
           "directory, which has no sticky bit",
           path);
    errno = EPERM;
    return true;
}

} // namespace fixed_name

// open(2) for a file with a fixed name; use it for every such name in /tmp. Returns the
// descriptor (close-on-exec, and blocking unless the caller asked for O_NONBLOCK) or -1 with
// errno. In a directory that others may write without the sticky bit nothing is opened
// (fixed_name::RefusedDir). In one that they may write with it (InSharedDir) it keeps this rule:
//  - a symbolic link at the name is never followed;
//  - only a regular file of this process's effective user, with no other name, is used. The
//    open never waits (it is made with O_NONBLOCK and checked with fstat), so a FIFO, device,
//    socket or directory there is refused at once; O_TRUNC empties only a file that passed;
//  - a writer (O_WRONLY, O_RDWR or O_CREAT) has anything else but a directory removed, so that
//    nobody else holds its lock or its content; with O_CREAT the file is then created afresh
//    (O_EXCL), without it the call fails with ENOENT as for a missing file;
//  - what is refused fails with EPERM: anything a reader meets, a directory, or what a writer
//    could not remove; a refusal of a call with O_CREAT is logged (LOG_ERR).
// Elsewhere only other root processes could have put something there, and the call is
// open(path, flags | O_CLOEXEC, mode): links are followed unless the caller passes O_NOFOLLOW.
// In every directory O_CREAT | O_EXCL means "always a new file": whatever is at the name but a
// directory is removed first.
inline int OpenFixedName(const char *path, int flags, mode_t mode = 0)
{
    const bool bFresh = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    if (fixed_name::RefusedDir(path))
        return -1;
    if (!InSharedDir(path)) {
        if (bFresh && ::unlink(path) != 0 && errno != ENOENT && errno != EISDIR)
            return -1;
        if (flags & O_CREAT)
            return OpenOrCreate(path, flags | O_CLOEXEC, mode);
        return ::open(path, flags | O_CLOEXEC, mode);
    }
    const bool bWriter = (flags & O_ACCMODE) != O_RDONLY || (flags & O_CREAT);
    // A missing file is made below, by OpenNew: never by this open, with what mode the
    // directory's default ACL would give it.
    const int checked =
        (flags & ~(O_TRUNC | O_EXCL | O_CREAT)) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    struct stat st;
    // Someone who plants the name again each time it is removed gets a few tries, no more.
    for (int tries = 0; tries < 3; ++tries) {
        if (!bFresh) {
            UniqueFd fd(::open(path, checked, mode));
            if (fd) {
                if (::fstat(fd.get(), &st) != 0)
                    return -1;
                if (fixed_name::IsOurs(st)) {
                    const int now = ::fcntl(fd.get(), F_GETFL);
                    if (!(flags & O_NONBLOCK) &&
                        (now < 0 || ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0))
                        return -1;
                    if ((flags & O_TRUNC) && ::ftruncate(fd.get(), 0) != 0)
                        return -1;
                    return fd.release();
                }
            } else {
                // ELOOP for a link, ENXIO for a FIFO without reader or a socket, EACCES for a
                // file of another user under protected_regular, EISDIR: look at what is there.
                const int err = errno;
                if (err == ENOENT) {
                    st.st_mode = 0; // nothing to remove
                } else if (::lstat(path, &st) != 0 || fixed_name::IsOurs(st)) {
                    errno = err;
                    return -1;
                }
            }
        } else if (::lstat(path, &st) != 0) {
            if (errno != ENOENT)
                return -1;
            st.st_mode = 0; // nothing to remove
        }
        if (st.st_mode != 0) {
            if (!bWriter || S_ISDIR(st.st_mode))
                return fixed_name::Refuse(path, flags, fixed_name::Describe(st),
                                          S_ISDIR(st.st_mode) ? EISDIR : EEXIST);
            if (::unlink(path) != 0 && errno != ENOENT)
                return fixed_name::Refuse(path, flags, fixed_name::Describe(st), errno);
        }
        if (!(flags & O_CREAT)) {
            errno = ENOENT;
            return -1;
        }
        const int fd = OpenNew(path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return fixed_name::Refuse(path, flags, "a name planted again at once", EEXIST);
}

// For a fixed directory name, such as a mount point in /tmp: true when lstat shows a real
// directory there that no one else may write (WhyOthersMayChange: root's or this process's
// effective user's, no group or other write) and, in a shared directory, one of this process's
// effective user, which no other user can then remove, rename or replace by a link before it is
// used. Never in a directory where others may rename entries (fixed_name::RefusedDir).
inline bool IsFixedDir(const char *path)
{
    struct stat st;
    if (fixed_name::RefusedDir(path) || ::lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) ||
        WhyOthersMayChange(st, ::geteuid()))
        return false;
    return st.st_uid == ::geteuid() || !InSharedDir(path);
}

// Removes the tree at `name` in the directory open at `dirFd`, never following a link. Each
// directory is first closed to everyone else (made this process's, mode 0700, on the opened
// directory), so that no one who could write it, or who holds it open, keeps it by adding
// entries while it is emptied. 0, or -1 with errno.
inline int RemoveTreeAt(int dirFd, const char *name, int depth = 0)
{
    constexpr int kMaxDepth = 256; // deeper than anything this program makes; no stack runs out
    struct stat st;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT ? 0 : -1;
    if (depth >= kMaxDepth) {
        errno = ELOOP;
        return -1;
    }
    UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return -1;
    if ((st.st_uid != ::geteuid() &&
         ::fchown(fd.get(), ::geteuid(), static_cast<gid_t>(-1)) != 0) ||
        ::fchmod(fd.get(), 0700) != 0)
        return -1;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::fdopendir(fd.get()), ::closedir);
    if (!dir)
        return -1;
    (void)fd.release(); // the stream closes it now
    // Entries removed while the directory is read may be skipped by readdir: read it again
    // until it is empty (no one else can add to it now).
    for (int pass = 0; pass < 3; ++pass) {
        ::rewinddir(dir.get());
        bool bEmpty = true;
        for (;;) {
            errno = 0;
            const struct dirent *e = ::readdir(dir.get());
            if (!e)
                break;
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                continue;
            bEmpty = false;
            if (RemoveTreeAt(::dirfd(dir.get()), e->d_name, depth + 1) != 0)
                return -1;
        }
        if (errno != 0)
            return -1;
        if (bEmpty)
            break;
    }
    dir.reset(); // before the unlink, whose errno the caller reads
    return ::unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -1;
}

// RemoveTreeAt for a path: what stands there, file, link or tree, is removed.
inline int RemoveTree(const char *path)
{
    return RemoveTreeAt(AT_FDCWD, path);
}

// For a directory this process has just made (or kept) at a fixed name: gives it `mode` on the
// opened directory, never through a link, when it is root's or this process's and group or
// others may write it (a plain `mkdir -p` under a default ACL leaves it so, whatever the umask),
// and takes away a default ACL of its own that would hand write on what is made in it to others.
// Another user's directory or a link is left as it is, for IsFixedDir to refuse, and so is a
// file system already mounted there, whose root is not ours to change. 0, or -1 with errno when
// the mode or the ACL could not be set.
inline int SettleFixedDir(const char *path, mode_t mode)
{
    UniqueFd fd(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st, parent;
    if (!fd || ::fstat(fd.get(), &st) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
        ::fstatat(fd.get(), "..", &parent, 0) != 0 || parent.st_dev != st.st_dev)
        return 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::fchmod(fd.get(), mode & 07777) != 0)
        return -1;
    if (WhyDefaultAclLetsOthersWrite(fd.get()) &&
        ::fremovexattr(fd.get(), "system.posix_acl_default") != 0 && errno != ENODATA)
        return -1;
    return 0;
}

// Makes way for a fixed name that a command is about to write, create or move something to (a
// staged archive, a backup directory) in a directory that others may write, such as a shared
// volume's root: whatever stands there but this process's own regular file (bDir false) or own
// directory that only it may write (bDir true) is removed, a link never followed, so that the
// command writes neither through a planted link nor into another user's file or directory.
// Elsewhere nothing is touched. 0, or -1 with errno when what stands there could not be removed
// or when others may rename entries there (fixed_name::RefusedDir: EPERM).
inline int ClearFixedName(const char *path, bool bDir)
{
    if (fixed_name::RefusedDir(path))
        return -1;
    if (!InSharedDir(path))
        return 0;
    struct stat st;
    if (::lstat(path, &st) != 0)
        return errno == ENOENT ? 0 : -1;
    const bool bOurs = bDir ? S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                                  !WhyOthersMayChange(st, ::geteuid())
                            : fixed_name::IsOurs(st);
    if (bOurs)
        return 0;
    return RemoveTree(path);
}

} // namespace kit
