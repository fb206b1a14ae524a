#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "common/only_root_may_change.hpp"
#include "updater.h"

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
    // Nothing of the patch is read, run, moved or written before this. A group update makes
    // nothing on its volume (on eMMC that is /tmp): its default ACL is no concern of the run.
    if (!updt::OnlyRootMayChange(gszUpdaterDir, gbGroupUpdate ? nullptr : gszVolume)) {
        pRun->nCode = 3;
        pRun->cPhase = UPDATE_PHASE_START;
        return UPDT_TAIL_RELEASE;
    }
    return -1;
}
