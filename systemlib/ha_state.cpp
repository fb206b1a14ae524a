#include "qelt.h"

namespace {
constexpr char kHaRunning[] = "/tmp/.ha.running";
constexpr char kHaNotRunning[] = "/tmp/.ha.not.running";
constexpr char kHaRoleActive[] = "/tmp/ha_role_active";
} // namespace

extern "C" int QELTHAIsRunning(void)
{
    if (QLIBCFileExist(kHaRunning))
        return 1;
    if (QLIBCFileExist(kHaNotRunning))
        return 0;
    if (QLIBCFileCheckKeyValue("/etc.defaults/qeltinfo.conf", "support_ha", "yes", 0) == 1 &&
        QLIBCFileCheckKeyValue("/etc/qeltinfo.conf", "runha", "yes", 0) == 1)
        return 1;
    // Remembered for the rest of the boot, so later questions need not read the keys.
    (void)QLIBCFileTouch(kHaNotRunning);
    return 0;
}

extern "C" int QELTHAIsActive(void)
{
    return QELTHAIsRunning() == 1 && QLIBCFileExist(kHaRoleActive) ? 1 : 0;
}
