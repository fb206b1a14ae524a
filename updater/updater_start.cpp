#include <cstdio>
#include <syslog.h>

#include "updater.h"

namespace {

// The USB-boot flag comes from a system-library facility that is not in this tree yet. Until it
// is, the answer is 0, which is also its answer when the kernel's flag file cannot be read; the
// full update that would rely on it is not built either, so nothing can succeed on it.
int32_t IsUsbBoot() { return 0; }

} // namespace

extern "C" void UpdaterStart(int32_t *pbUsbBoot)
{
    *pbUsbBoot = IsUsbBoot();
    gbSupportEmmcBoot = QLIBCConfDefaultKeyIsYes("support_emmc_boot");
    syslog(LOG_ERR, "%s:%d Start of the updater...", __FILE__, __LINE__);
    WriteUpdateLog("Start of the update...");
    snprintf(gszLanguage, sizeof(gszLanguage), "%s", "enu");
    snprintf(gszVolume, sizeof(gszVolume), "%s", "/volume1");
}
