// Switching a process to a user's credentials, in a child before it runs a program.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "kit.hpp"
#include "qlibc.h"

namespace {

constexpr int kLogPriority = LOG_AUTH | LOG_ERR;

// The GNU strerror_r may return a static text and leave the buffer untouched, so its result,
// not the buffer, is the text.
struct ErrorText {
    char buf[8192];
    const char *of(int err) { return strerror_r(err, buf, sizeof buf); }
};

long RecordBufferSize()
{
    long cb = sysconf(_SC_GETPW_R_SIZE_MAX);
    return cb == -1 ? 16384 : cb;
}

// The buffer for getpwnam_r/getpwuid_r; NULL after logging when it cannot be had.
kit::MallocPtr<char> AllocRecordBuffer(long cb)
{
    kit::MallocPtr<char> buf(static_cast<char *>(malloc(static_cast<size_t>(cb))));
    if (!buf) {
        ErrorText text;
        syslog(kLogPriority, "ERROR: malloc(%ld) [%s]", cb, text.of(errno));
    }
    return buf;
}

// Applies the record that lookup (getpwnam_r or getpwuid_r bound to its key) finds, in a
// buffer that lives for the call; missing(rc) logs a lookup that found none.
template <typename Lookup, typename Missing>
int ApplyLookedUp(Lookup lookup, Missing missing, bool bEffectiveOnly)
{
    const long cb = RecordBufferSize();
    kit::MallocPtr<char> buf = AllocRecordBuffer(cb);
    if (!buf)
        return 0;
    struct passwd pw;
    struct passwd *pFound = nullptr;
    int rc = lookup(&pw, buf.get(), static_cast<size_t>(cb), &pFound);
    if (!pFound) {
        missing(rc);
        return 0;
    }
    return ApplyCredentials(pw, bEffectiveOnly);
}

int ApplyByName(const char *szUser, bool bEffectiveOnly)
{
    if (!szUser) {
        syslog(kLogPriority, "ERROR: user shall NOT be NULL");
        return 0;
    }
    return ApplyLookedUp(
        [szUser](passwd *pw, char *buf, size_t cb, passwd **ppFound) {
            return getpwnam_r(szUser, pw, buf, cb, ppFound);
        },
        [szUser](int rc) {
            // A lookup that worked but found nobody returns 0.
            ErrorText text;
            syslog(kLogPriority, "ERROR: getpwnam(%s) [%s]", szUser,
                   rc == 0 ? "Name not found" : text.of(rc));
        },
        bEffectiveOnly);
}

int ApplyByExecutable(const char *szPath, bool bFollowLinks)
{
    if (!szPath) {
        syslog(kLogPriority, "ERROR: path shall NOT be NULL");
        return 0;
    }
    struct stat st;
    if ((bFollowLinks ? stat(szPath, &st) : lstat(szPath, &st)) != 0) {
        ErrorText text;
        syslog(kLogPriority, "ERROR: stat(%s) [%s]", szPath, text.of(errno));
        return 0;
    }
    const uid_t uid = st.st_uid;
    return ApplyLookedUp([uid](passwd *pw, char *buf, size_t cb,
                               passwd **ppFound) { return getpwuid_r(uid, pw, buf, cb, ppFound); },
                         [uid](int rc) {
                             ErrorText text;
                             syslog(kLogPriority, "ERROR: getpwuid(%d) [%s]", static_cast<int>(uid),
                                    rc == 0 ? "UID not found" : text.of(rc));
                         },
                         ShouldSwitchEffectiveOnly(st.st_uid, st.st_gid) != 0);
}

// Back to root in the effective IDs before other credentials are taken; refused (and logged)
// once a full switch has left no 0 among the real and saved IDs.
bool BackToRoot(const char *szOperation)
{
    if (SetEffectiveCredentials(0, 0))
        return true;
    syslog(kLogPriority, "ERROR: You shall not pass by %s!", szOperation);
    return false;
}

} // namespace

extern "C" int InitSupplementaryGroups(const char *szUser, gid_t gid)
{
    if (initgroups(szUser, gid) != 0) {
        ErrorText text;
        syslog(kLogPriority, "ERROR: initgroups(%s, %d) [%s]", szUser, static_cast<int>(gid),
               text.of(errno));
        return 0;
    }
    return 1;
}

extern "C" int SetEffectiveCredentials(uid_t uid, gid_t gid)
{
    // Group first: once the effective user is not root, the group can no longer be changed.
    if (getegid() != gid && setresgid(-1, gid, -1) != 0)
        return 0;
    if (geteuid() != uid && setresuid(-1, uid, -1) != 0)
        return 0;
    return 1;
}

extern "C" int ShouldSwitchEffectiveOnly(uid_t, gid_t gid)
{
    return gid == 1 ? 1 : 0;
}

// An effective-only switch keeps 0 as the real and saved user: a program executed after it can
// take root back with setuid(0). That is what effective-only means here, so callers that need
// the privilege dropped for good use a full switch.
extern "C" int ApplyCredentials(struct passwd pw, bool bEffectiveOnly)
{
    if (!InitSupplementaryGroups(pw.pw_name, pw.pw_gid))
        return 0;
    if (bEffectiveOnly)
        return SetEffectiveCredentials(pw.pw_uid, pw.pw_gid);
    if (setresgid(pw.pw_gid, pw.pw_gid, pw.pw_gid) != 0)
        return 0;
    return setresuid(pw.pw_uid, pw.pw_uid, pw.pw_uid) == 0 ? 1 : 0;
}

extern "C" int ApplyCredentialsByName(const char *szUser, bool bEffectiveOnly)
{
    return ApplyByName(szUser, bEffectiveOnly);
}

extern "C" int ApplyCredentialsByExecutable(const char *szPath, bool bFollowLinks)
{
    return ApplyByExecutable(szPath, bFollowLinks);
}

extern "C" int ResetCredentials(struct passwd pw, bool bEffectiveOnly)
{
    if (!BackToRoot("ResetCredentials"))
        return 0;
    return ApplyCredentials(pw, bEffectiveOnly);
}

extern "C" int ResetCredentialsByName(const char *szUser, bool bEffectiveOnly)
{
    if (!szUser) {
        syslog(kLogPriority, "ERROR: user shall NOT be NULL");
        return 0;
    }
    if (!BackToRoot("ResetCredentialsByName"))
        return 0;
    return ApplyByName(szUser, bEffectiveOnly);
}

extern "C" int ResetCredentialsByExecutable(const char *szPath, bool bFollowLinks)
{
    if (!BackToRoot("ResetCredentialsByExecutable"))
        return 0;
    return ApplyByExecutable(szPath, bFollowLinks);
}

int ApplyCredentialsByName(const std::string &strUser, bool bEffectiveOnly)
{
    return ApplyByName(strUser.c_str(), bEffectiveOnly);
}

int ApplyCredentialsByExecutable(const std::string &strPath, bool bFollowLinks)
{
    return ApplyByExecutable(strPath.c_str(), bFollowLinks);
}

int ResetCredentialsByName(const std::string &strUser, bool bEffectiveOnly)
{
    return ResetCredentialsByName(strUser.c_str(), bEffectiveOnly);
}

int ResetCredentialsByExecutable(const std::string &strPath, bool bFollowLinks)
{
    return ResetCredentialsByExecutable(strPath.c_str(), bFollowLinks);
}
