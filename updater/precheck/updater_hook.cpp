// Small actions built into the updater, run before or after an upgrade, each in a child of its
// own so that nothing an action does to memory reaches the updater.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "common/exit_status.hpp"
#include "kit_text.hpp"
#include "updater.h"

namespace {

constexpr const char *kVersionFile = "/etc.defaults/VERSION";

int PreHookNoop()
{
    return 0;
}

int PostHookNoop()
{
    return 0;
}

const UPGRADE_HOOK gPreUpgradeHooks[] = {
    {0, PreHookNoop, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};

const UPGRADE_HOOK gPostUpgradeHooks[] = {
    {0, PostHookNoop, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};

int InstalledBuild()
{
    char szBuild[16] = {};
    if (QLIBCFileGetKeyValue(kVersionFile, "buildnumber", szBuild, sizeof szBuild, 0) < 0) {
        syslog(LOG_ERR, "%s:%d Failed to get buildnum from %s", __FILE__, __LINE__, kVersionFile);
        szBuild[0] = '\0'; // a value too long leaves the buffer as it was; keep it empty
    }
    return kit::ToInt32(szBuild);
}

} // namespace

extern "C" int RunHookAction(int (*action)(void))
{
    if (!action)
        return -1;
    const pid_t pid = QLIBCProcFork();
    if (pid < 0) {
        syslog(LOG_ERR, "%s:%d fork failed", __FILE__, __LINE__);
        return -1;
    }
    if (pid == 0) {
        const int nResult = action();
        // Only the low byte reaches the parent: an error such as 256 must not read as success.
        _exit(nResult != 0 && (nResult & 0xFF) == 0 ? 1 : nResult);
    }
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0)
        return -1;
    return updt::ExitStatusOf(status); // a crashed action is a failure, never a pass
}

extern "C" int ExecuteHook(const UPGRADE_HOOK *pHook, int nInstalledBuild)
{
    if (!pHook) {
        syslog(LOG_ERR, "%s:%d bad parameter", __FILE__, __LINE__);
        return -1;
    }
    if (pHook->build != 0) {
        if (static_cast<uint32_t>(pHook->build) < static_cast<uint32_t>(nInstalledBuild))
            return 0;
        syslog(LOG_ERR, "%s:%d execute hook action for version: %d", __FILE__, __LINE__,
               pHook->build);
    }
    const int nResult = RunHookAction(pHook->action);
    if (nResult != 0) {
        syslog(LOG_ERR, "%s:%d failed to execute action: %d", __FILE__, __LINE__, pHook->build);
        return nResult;
    }
    return 0;
}

extern "C" int RunHookTable(const UPGRADE_HOOK *pTable, int bPre, int nInstalledBuild)
{
    if (!pTable) {
        syslog(LOG_ERR, "%s:%d bad parameter", __FILE__, __LINE__);
        return -1;
    }
    for (const UPGRADE_HOOK *pHook = pTable; pHook->action; ++pHook) {
        const int nErr = ExecuteHook(pHook, nInstalledBuild);
        if (nErr == 0)
            continue;
        if (bPre) {
            if (pHook->type == HOOK_TYPE_HARD) {
                syslog(LOG_ERR, "%s:%d upgrade flow is interruptted by hard type pre-hook, err=%d",
                       __FILE__, __LINE__, nErr);
                return nErr;
            }
        } else {
            syslog(LOG_ERR, "%s:%d post-hook of version %d failed, err=%d", __FILE__, __LINE__,
                   pHook->build, nErr);
        }
    }
    return 0;
}

extern "C" int RunUpgradeHooks(int bPre)
{
    const int nBuild = InstalledBuild();
    return RunHookTable(bPre ? gPreUpgradeHooks : gPostUpgradeHooks, bPre, nBuild);
}
