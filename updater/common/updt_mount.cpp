// Unmounting in the way the environment needs, and the root partition at /tmpRoot.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <syslog.h>

#include "common/exit_status.hpp"
#include "common/mounted_at.hpp"
#include "kit_text.hpp"
#include "updater.h"

namespace {

constexpr const char *kRootMount = "/tmpRoot";

} // namespace

extern "C" int UPDTUmount(const char *szMountPoint)
{
    char szCmd[1024];
    // A cut command would name another mount point, or none at all.
    if (std::snprintf(szCmd, sizeof szCmd,
                      gbNoInitrd ? "/bin/umount -f -- %s" : "/bin/umount -R -- %s",
                      kit::ShellQuote(szMountPoint ? szMountPoint : "").c_str()) >=
        static_cast<int>(sizeof szCmd))
        return 255;
    // No second try by the kernel's call: umount fails only where that call fails too, and a
    // second unmount could take a mount stacked below.
    return updt::ExitStatusOf(std::system(szCmd));
}

extern "C" int UPDTMountRootPartition(const char *szDevPath)
{
    char szCmd[1024];
    std::snprintf(szCmd, sizeof szCmd, "/bin/mkdir -p %s > /dev/null 2>&1", kRootMount);
    int ret = updt::ExitStatusOf(std::system(szCmd));
    if (ret != 0) {
        syslog(LOG_ERR, "%s:%d fail to make directory :%s", __FILE__, __LINE__, kRootMount);
        return ret;
    }
    if (!szDevPath)
        szDevPath = "";

    updt::FsInfoPtr pInfo = updt::MountedAt(kRootMount);
    if (pInfo && std::strcmp(pInfo->szDevice, szDevPath) == 0) {
        syslog(LOG_ERR, "%s:%d already mounted. dev=%s, path=%s", __FILE__, __LINE__,
               pInfo->szDevice, kRootMount);
        return 0;
    }
    // The device name is one shell word whatever it holds, and never read as an option.
    std::string dev = kit::ShellQuote(szDevPath);
    if (std::snprintf(szCmd, sizeof szCmd, "/bin/mount -- %s %s", dev.c_str(), kRootMount) >=
        static_cast<int>(sizeof szCmd)) {
        syslog(LOG_ERR, "%s:%d mount root partition failed. devPath=%s, path=%s", __FILE__,
               __LINE__, szDevPath, kRootMount);
        return 255;
    }
    ret = updt::ExitStatusOf(std::system(szCmd));
    if (ret != 0)
        syslog(LOG_ERR, "%s:%d mount root partition failed. devPath=%s, path=%s", __FILE__,
               __LINE__, szDevPath, kRootMount);
    return ret;
}
