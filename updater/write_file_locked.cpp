#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "kit.hpp"
#include "updater.h"

namespace {

constexpr int kLockTries = 21;
constexpr useconds_t kLockPauseUs = 337;

// fopen(path, mode) for "r+" and "w", but never through a symbolic link: the fixed names live
// in /tmp, where anyone may plant a link to a file this root process would then overwrite.
FILE *OpenNoFollow(const char *szPath, bool bCreate)
{
    int flags = O_CLOEXEC | O_NOFOLLOW | (bCreate ? O_WRONLY | O_CREAT | O_TRUNC : O_RDWR);
    kit::UniqueFd fd(open(szPath, flags, 0666));
    if (!fd)
        return nullptr;
    FILE *fp = fdopen(fd.get(), bCreate ? "w" : "r+");
    if (fp)
        fd.release();
    return fp;
}

} // namespace

extern "C" int WriteFileLocked(const char *szPath, const char *szText, int bWait)
{
    if (!szPath || !szText)
        return -1;
    kit::UniqueFile file(OpenNoFollow(szPath, false));
    if (!file)
        file.reset(OpenNoFollow(szPath, true));
    if (!file)
        return -1;

    // The reader of the file takes the same lock; the updater must never wait on it for long.
    int fd = fileno(file.get());
    int tries = 1;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (!bWait || tries == kLockTries)
            return -2;
        usleep(kLockPauseUs);
        ++tries;
    }

    int result = 0;
    if (fputs(szText, file.get()) == EOF || fflush(file.get()) != 0)
        result = -3;
    flock(fd, LOCK_UN);
    // Everything was flushed above; a failing close can lose nothing more.
    file.close();
    return result;
}
