// Opening a file that must be regular: one an update brings along, which may sit on a share
// others write or be reached through a link to anything at all.
#pragma once

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "kit.hpp"

namespace kit {

// Fails as a file that cannot be read: EISDIR for a directory, EINVAL for the rest.
inline int NotRegular(const struct stat &st)
{
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
}

// The kernel's own file systems, whose files call themselves regular yet may block or never end
// (a trace pipe waits for events, a cgroup's event file for changes): the file system's name for
// a file on one of them, nullptr for any other.
inline const char *KernelFsName(const struct statfs &fs)
{
    struct KernelFs {
        uint32_t magic;
        const char *name;
    };
    // clang-format off
    static constexpr KernelFs kKernelFs[] = {
        {0x00009fa0, "procfs"},     {0x62656572, "sysfs"},    {0x74726163, "tracefs"},
        {0x64626720, "debugfs"},    {0x62656570, "configfs"}, {0x73636673, "securityfs"},
        {0x0027e0eb, "cgroup"},     {0x63677270, "cgroup2"},  {0x6165676c, "pstore"},
        {0xde5e81e4, "efivarfs"},   {0xcafe4a11, "bpf"},
    };
    // clang-format on
    // f_type is a signed word on 32-bit targets: the magic is its low 32 bits either way.
    const auto type = static_cast<uint32_t>(fs.f_type);
    for (const KernelFs &kernelFs : kKernelFs)
        if (kernelFs.magic == type)
            return kernelFs.name;
    return nullptr;
}

// open(2) for a file an update brings along (an image, a version record, a checksum list, an
// archive), which may sit on a share others write: only a regular file is used, reached through
// a link or not. A FIFO would block its reader for good and a device feed it without end, so
// anything but a regular file fails as a file that cannot be read (NotRegular), and
// so does a file of the kernel's own file systems (KernelFsName). The open never waits and the
// type is taken from the open descriptor, so a name swapped after an earlier look cannot slip
// through; a name that already shows a device or a kernel's file is not even opened (opening
// some of those has effects of its own, and trace_pipe takes one reader at a time).
// Returns the descriptor (close-on-exec, blocking unless the caller asked for O_NONBLOCK).
inline int OpenRegularFile(const char *path, int flags = O_RDONLY)
{
    struct stat st;
    if (::stat(path, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode))
        return NotRegular(st);
    struct statfs fsInfo;
    if (::statfs(path, &fsInfo) != 0)
        return -1;
    if (KernelFsName(fsInfo)) {
        errno = EINVAL;
        return -1;
    }
    UniqueFd fd(::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode))
        return NotRegular(st);
    if (::fstatfs(fd.get(), &fsInfo) != 0)
        return -1;
    if (KernelFsName(fsInfo)) {
        errno = EINVAL;
        return -1;
    }
    if (!(flags & O_NONBLOCK)) {
        const int now = ::fcntl(fd.get(), F_GETFL);
        if (now < 0 || ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0)
            return -1;
    }
    return fd.release();
}

// For a file a command is about to read: true when OpenRegularFile would take it now.
inline bool IsRegularFile(const char *path)
{
    return static_cast<bool>(UniqueFd(OpenRegularFile(path)));
}

} // namespace kit
