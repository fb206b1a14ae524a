/*
 * Makes every missing directory along a path by walking a private copy of it one component at a
 * time: each prefix is cut off with a temporary NUL, checked with stat and made with mkdir when it
 * is absent. A non-directory in the way is unlinked when bReplace is set; otherwise it stops the
 * walk. A mkdir that fails with EEXIST while a directory stands there counts as success. Every
 * failure records a QLIB code, sets errno and points *ppEnd at the end of the failing component in
 * szPath.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "kit.hpp"
#include "qelt.h"
#include "qlibc_internal.hpp"

namespace {

bool IsDirectory(const char *szPath)
{
    struct stat st;
    return ::stat(szPath, &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

extern "C" int QELTFSMkdirP(const char *szPath, char **ppEnd, int bReplace, uid_t uid, gid_t gid,
                            mode_t mode)
{
    if (!szPath) {
        syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", __FILE__, __LINE__,
               "((void *)0) != szPath", 0);
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (!*szPath) {
        syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", __FILE__, __LINE__, "0 != *szPath",
               0);
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    kit::MallocPtr<char> copy(::strdup(szPath));
    if (!copy) {
        QLIB_RECORD(QLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }

    const bool bModeGiven = mode != static_cast<mode_t>(-1);
    const bool bOwnerGiven = uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1);
    // With only one of uid and gid given, the other falls back to the effective id, because chown
    // always receives both.
    const uid_t owner = uid != static_cast<uid_t>(-1) ? uid : ::geteuid();
    const gid_t group = gid != static_cast<gid_t>(-1) ? gid : ::getegid();
    const mode_t mkdirMode = bModeGiven ? mode : 0777;
    // A given mode is applied exactly; the mask comes back on every way out.
    std::optional<kit::UmaskGuard> umaskGuard;
    if (bModeGiven)
        umaskGuard.emplace(0);

    char *const szCopy = copy.get();
    const size_t cbPath = std::strlen(szCopy);
    // A leading "/" belongs to the first component.
    size_t end = szCopy[0] == '/' ? 1 : 0;
    for (;;) {
        end += std::strcspn(szCopy + end, "/");
        // A trailing slash still ends on the last name: for "a/b/" (length 4) the second pass
        // stops at index 3, and 3 + 1 == 4.
        const bool bLast = end == cbPath || end + 1 == cbPath;
        const char saved = szCopy[end];
        szCopy[end] = '\0';

        int code = 0;
        int err = 0;
        struct stat st;
        // Any stat failure leads to a mkdir attempt, so the error that gets reported is mkdir's.
        bool bMake = ::stat(szCopy, &st) != 0;
        if (!bMake && !S_ISDIR(st.st_mode)) {
            if (bReplace) {
                ::unlink(szCopy); // a failure shows as mkdir's EEXIST below
                bMake = true;
            } else {
                // A file at the last component means the path itself exists; a file earlier in the
                // path blocks the rest of it.
                code = bLast ? QLIB_ERR_EXISTS : QLIB_ERR_NOT_DIRECTORY;
                err = bLast ? EEXIST : ENOTDIR;
            }
        }
        if (bMake) {
            if (::mkdir(szCopy, mkdirMode) == 0) {
                if (bOwnerGiven)
                    (void)::chown(szCopy, owner, group);
            } else {
                const int mkdirErr = errno;
                // EEXIST with a directory there now: another process made it meanwhile.
                if (mkdirErr != EEXIST || !IsDirectory(szCopy)) {
                    code = QLIB_ERR_MKDIR_FAILED;
                    err = mkdirErr;
                }
            }
        }
        // The cut byte is put back so the walk can continue past it.
        szCopy[end] = saved;

        if (code) {
            if (ppEnd)
                *ppEnd = const_cast<char *>(szPath) + end;
            QLIB_RECORD(code);
            // The umask and the copy are released before errno is set, so their own system calls
            // cannot overwrite it.
            umaskGuard.reset();
            copy.reset();
            errno = err;
            return -1;
        }
        if (bLast) {
            if (ppEnd)
                *ppEnd = const_cast<char *>(szPath) + end;
            return 0;
        }
        // Steps over the slash. With "a//b" the next component is empty, and its prefix "a/" stats
        // as a directory.
        ++end;
    }
}
