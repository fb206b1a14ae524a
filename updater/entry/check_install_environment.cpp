#include <cstdlib>
#include <syslog.h>
#include <unistd.h>

#include "updater.h"

namespace {
constexpr const char *kInitrd = "/initrd";
constexpr const char *kDisableNcq = "/usr/qelt/etc/rc.d/J30DisableNCQ.sh";
} // namespace

extern "C" void CheckInstallEnvironment(void)
{
    if (access(kInitrd, F_OK) == 0)
        return;
    gbNoInitrd = 1;
    // The installation environment's own script; only a clean exit is worth a line.
    if (access(kDisableNcq, F_OK) == 0 && system(kDisableNcq) == 0)
        syslog(LOG_ERR, "%s:%d Disable NCQ done", __FILE__, __LINE__);
}
