// Linked with --wrap for sync, syncfs, fsync and fdatasync (the target qeltsim_write_hook): the
// simulator learns what each call of the program's own code made durable.
#include <cerrno>
#include <unistd.h>

#include "qeltsim.hpp"

extern "C" void __real_sync(void);
extern "C" int __real_syncfs(int fd);
extern "C" int __real_fsync(int fd);
extern "C" int __real_fdatasync(int fd);

extern "C" void __wrap_sync(void)
{
    __real_sync();
    qeltsim::NoteSync(qeltsim::SyncScope::All, -1);
}

extern "C" int __wrap_syncfs(int fd)
{
    if (const int err = qeltsim::SyncFault()) {
        errno = err;
        return -1;
    }
    int ret = __real_syncfs(fd);
    if (ret == 0)
        qeltsim::NoteSync(qeltsim::SyncScope::FileSystem, fd);
    return ret;
}

extern "C" int __wrap_fsync(int fd)
{
    int ret = __real_fsync(fd);
    if (ret == 0)
        qeltsim::NoteSync(qeltsim::SyncScope::File, fd);
    return ret;
}

extern "C" int __wrap_fdatasync(int fd)
{
    int ret = __real_fdatasync(fd);
    if (ret == 0)
        qeltsim::NoteSync(qeltsim::SyncScope::File, fd);
    return ret;
}
