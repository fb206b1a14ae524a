/*
 * Records USB boot through the caller's pointer, caches the eMMC boot setting in a global, logs
 * the start, and sets default language and volume.
 */
#include <cstdio>
#include <syslog.h>

#include "updater.h"

extern "C" void UpdaterStart(int32_t *pbUsbBoot)
{
    *pbUsbBoot = QELTManutilIsUsbBoot();
    gbSupportEmmcBoot = QLIBCConfDefaultKeyIsYes("support_emmc_boot");
    syslog(LOG_ERR, "%s:%d Start of the updater...", __FILE__, __LINE__);
    WriteUpdateLog("Start of the update...");
    snprintf(gszLanguage, sizeof(gszLanguage), "%s", "enu");
    snprintf(gszVolume, sizeof(gszVolume), "%s", "/volume1");
}
