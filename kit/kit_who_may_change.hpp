// Who besides root may change a file or directory, as the one rule that every trust decision of
// the libraries and the updater keeps: by owner and mode, and for a directory by what its
// default ACL hands on to what is made in it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace kit {

// Who besides root and this process's user may add, remove or rename entries in a directory.
enum class DirWriters {
    OnlyUs, // nobody else: what stands there was put there by us or by root
    Sticky, // others may add entries, but the sticky bit keeps them from renaming ours
    Anyone, // others may rename or replace our entries after any check we make
};

// The one rule for what only root may change, as strict as OpenSSH's StrictModes: a file or
// directory that is not root's, or whose mode has any group or other write bit, is one that
// others may change. Under an ACL the group bits are its mask, so any entry that lets another
// user or group write shows there. nullptr when only root (or `alsoTrusted`) may change it, else
// why not, in the words of a log line: one of these two, told apart by address (each is one
// object in the whole program).
inline constexpr char kNotRoots[] = "is not owned by root";
inline constexpr char kWritableByOthers[] = "is writable by group or others";

inline const char *WhyOthersMayChange(const struct stat &st, uid_t alsoTrusted = 0)
{
    if (st.st_uid != 0 && st.st_uid != alsoTrusted)
        return kNotRoots;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return kWritableByOthers;
    return nullptr;
}

// A directory owned by another user is theirs to change whatever its mode, and group write
// counts as others' whatever the group: one of this process's own user is trusted as root's.
inline DirWriters DirWritersOf(const struct stat &st)
{
    const char *why = WhyOthersMayChange(st, ::geteuid());
    if (!why)
        return DirWriters::OnlyUs;
    if (why == kNotRoots)
        return DirWriters::Anyone;
    return (st.st_mode & S_ISVTX) != 0 ? DirWriters::Sticky : DirWriters::Anyone;
}

// The same for the directory that holds `path`. One that cannot be examined counts as open to
// anyone: the rule is then kept rather than skipped.
inline DirWriters DirWritersOfParent(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    std::string dir = !slash          ? std::string(".")
                      : slash == path ? std::string("/")
                                      : std::string(path, slash);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0)
        return DirWriters::Anyone;
    return DirWritersOf(st);
}

// Whether users other than the owner may make entries in the directory of `path` (as on /tmp).
inline bool InSharedDir(const char *path)
{
    return DirWritersOfParent(path) != DirWriters::OnlyUs;
}

// What a default ACL on a directory hands to whatever is made in it. Under one the kernel
// ignores the umask: each new file and directory gets its entries, so a named user, a group or
// others with write there may rewrite what root makes, whatever mode root asked for. nullptr when
// the directory has no default ACL or one that lets no one but the owner write (through the mask
// for named users, the owning group and named groups), else why not, in the words of a log line.
// Read from the attribute as the kernel keeps it: a version word, then 8-byte entries of tag,
// permissions and id, all little-endian.
inline constexpr char kDefaultAclLetsOthersWrite[] =
    "has a default ACL that lets others write what is made in it";
inline constexpr char kDefaultAclUnreadable[] = "has a default ACL that cannot be read";

inline const char *WhyDefaultAclLetsOthersWrite(int fd)
{
    constexpr char kName[] = "system.posix_acl_default";
    ssize_t cb = ::fgetxattr(fd, kName, nullptr, 0);
    if (cb < 0)
        return errno == ENODATA || errno == EOPNOTSUPP ? nullptr : kDefaultAclUnreadable;
    std::vector<unsigned char> acl(static_cast<size_t>(cb));
    cb = acl.empty() ? 0 : ::fgetxattr(fd, kName, acl.data(), acl.size());
    constexpr size_t kHeader = 4, kEntry = 8;
    auto word16 = [&](size_t at) { return static_cast<unsigned>(acl[at] | acl[at + 1] << 8); };
    if (cb < 0 || static_cast<size_t>(cb) != acl.size() || acl.size() < kHeader ||
        (acl.size() - kHeader) % kEntry != 0 || word16(0) != 2 || word16(2) != 0)
        return kDefaultAclUnreadable;
    enum : unsigned { kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08 };
    enum : unsigned { kMask = 0x10, kOther = 0x20, kWrite = 0x02 };
    bool bMaskWrites = true; // a minimal ACL has no mask: the owning group's entry is its own
    bool bMaskedWrite = false;
    for (size_t at = kHeader; at < acl.size(); at += kEntry) {
        const unsigned tag = word16(at), perm = word16(at + 2);
        const uint32_t id = acl[at + 4] | acl[at + 5] << 8 | acl[at + 6] << 16 |
                            static_cast<uint32_t>(acl[at + 7]) << 24;
        if (tag == kMask)
            bMaskWrites = (perm & kWrite) != 0;
        else if (tag == kOther && (perm & kWrite))
            return kDefaultAclLetsOthersWrite;
        else if ((perm & kWrite) &&
                 (tag == kGroupObj || tag == kGroup || (tag == kUser && id != 0)))
            bMaskedWrite = true;
        else if (tag != kUserObj && tag != kUser && tag != kGroupObj && tag != kGroup &&
                 tag != kOther)
            return kDefaultAclUnreadable;
    }
    return bMaskedWrite && bMaskWrites ? kDefaultAclLetsOthersWrite : nullptr;
}

} // namespace kit
