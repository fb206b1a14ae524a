#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "updater.h"

namespace {

// The patch's programs run as root from the updater directory, and its backups and images are
// written and read there by path: only root may be able to change what stands in it. Logs the
// first entry that others could change and returns false.
bool Untrusted(const char *szPath, const struct stat &st, const char *szWhy)
{
    syslog(LOG_ERR, "%s:%d %s (owner %u, mode %04o) %s: the update is not run from there", __FILE__,
           __LINE__, szPath, static_cast<unsigned>(st.st_uid),
           static_cast<unsigned>(st.st_mode & 07777), szWhy);
    return false;
}

bool Unreadable(const char *szPath)
{
    int err = errno;
    syslog(LOG_ERR, "%s:%d failed to stat %s, errno = %d, %s", __FILE__, __LINE__, szPath, err,
           strerror(err));
    return false;
}

// Writable by a group other than root's, or by everyone.
bool OthersMayWrite(const struct stat &st)
{
    return (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0);
}

bool TrustedUpdaterDir(const char *szDir)
{
    struct stat st;
    if (lstat(szDir, &st) != 0)
        return Unreadable(szDir);
    if (st.st_uid != 0)
        return Untrusted(szDir, st, "is not owned by root");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Untrusted(szDir, st, "is writable by group or others");
    // Above it, a directory others may write could have this one renamed away and another put
    // in its place; the sticky bit keeps them from renaming entries they do not own.
    std::string above(szDir);
    while (above.size() > 1) {
        const size_t slash = above.find_last_of('/');
        above.resize(slash == 0 ? 1 : slash);
        if (lstat(above.c_str(), &st) != 0)
            return Unreadable(above.c_str());
        if (st.st_uid != 0)
            return Untrusted(above.c_str(), st, "is not owned by root");
        if (OthersMayWrite(st) && (st.st_mode & S_ISVTX) == 0)
            return Untrusted(above.c_str(), st, "is writable by others without the sticky bit");
    }
    for (const char *szName : {"updater_manutil", "uboot_do_upd.sh"}) {
        const std::string path = std::string(szDir) + "/" + szName;
        if (lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT)
                continue;
            return Unreadable(path.c_str());
        }
        // A FIFO here would also hold the shell that reads it for good.
        if (!S_ISREG(st.st_mode))
            return Untrusted(path.c_str(), st, "is not a regular file");
        if (st.st_uid != 0)
            return Untrusted(path.c_str(), st, "is not owned by root");
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return Untrusted(path.c_str(), st, "is writable by group or others");
    }
    return true;
}

} // namespace

extern "C" int DeriveUpdaterDir(const char *szArgv0, const char *szVolume, char *szDir,
                                size_t cbDir)
{
    // A start path cut to the buffer before its last '/' is found would name an ancestor
    // directory, and the update would run against the wrong tree: refuse instead of cutting.
    size_t cbArgv0 = strlen(szArgv0);
    if (cbArgv0 >= cbDir) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const char *pSlash = strrchr(szArgv0, '/');
    int n = pSlash ? snprintf(szDir, cbDir, "%.*s", static_cast<int>(pSlash - szArgv0), szArgv0)
                   : snprintf(szDir, cbDir, "%s/upd@te", szVolume);
    if (n < 0 || static_cast<size_t>(n) >= cbDir) {
        szDir[0] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

extern "C" int EnterUpdaterDir(UPDATE_RUN *pRun, const char *szArgv0)
{
    pRun->fdSavedDir = open(".", O_RDONLY | O_CLOEXEC);
    if (pRun->fdSavedDir < 0) {
        int err = errno;
        syslog(LOG_ERR, "%s:%d fail to open current directory. errno=%d, %s", __FILE__, __LINE__,
               err, strerror(err));
        pRun->nCode = 1;
        pRun->cPhase = UPDATE_PHASE_START;
        return UPDT_TAIL_END;
    }

    memset(gszUpdaterDir, 0, sizeof(gszUpdaterDir));
    if (DeriveUpdaterDir(szArgv0, gszVolume, gszUpdaterDir, sizeof(gszUpdaterDir)) != 0 ||
        chdir(gszUpdaterDir) != 0) {
        int err = errno;
        syslog(LOG_ERR, "%s:%d fail to chdir, errno = %d, %s", __FILE__, __LINE__, err,
               strerror(err));
        pRun->nCode = 3;
        pRun->cPhase = UPDATE_PHASE_START;
        return UPDT_TAIL_RELEASE;
    }
    // The backup removal of the tail hands this path to rm -rf: it must never be left half made.
    if (!getcwd(gszUpdaterDir, sizeof(gszUpdaterDir))) {
        int err = errno;
        gszUpdaterDir[0] = '\0';
        syslog(LOG_ERR, "%s:%d fail to get current directory, errno = %d, %s", __FILE__, __LINE__,
               err, strerror(err));
        pRun->nCode = 3;
        pRun->cPhase = UPDATE_PHASE_START;
        return UPDT_TAIL_RELEASE;
    }
    if (!TrustedUpdaterDir(gszUpdaterDir)) {
        pRun->nCode = 3;
        pRun->cPhase = UPDATE_PHASE_START;
        return UPDT_TAIL_RELEASE;
    }
    return -1;
}
