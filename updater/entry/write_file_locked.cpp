#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "kit.hpp"
#include "kit_fixed_name.hpp"
#include "updater.h"

namespace {

constexpr int kLockTries = 21;
constexpr useconds_t kLockPauseUs = 337;

// fopen(path, mode) for "r+" and "w", by the rule for fixed names in /tmp: never through a
// symbolic link (anyone may plant one there, to a file this root process would then overwrite),
// never waiting on a FIFO, and never into a file another user could hold locked or rewrite.
FILE *OpenFixed(const char *szPath, bool bCreate)
{
    int flags = O_NOFOLLOW | (bCreate ? O_WRONLY | O_CREAT | O_TRUNC : O_RDWR);
    kit::UniqueFd fd(kit::OpenFixedName(szPath, flags, 0666));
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
    kit::UniqueFile file(OpenFixed(szPath, false));
    if (!file)
        file.reset(OpenFixed(szPath, true));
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
    (void)file.close();
    return result;
}
