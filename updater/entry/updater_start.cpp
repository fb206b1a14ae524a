/*
 * Records whether the system booted from USB and whether eMMC boot is supported, then logs the
 * start.
 */
#include <syslog.h>

#include "updater.h"

extern "C" void UpdaterStart(int32_t *pbUsbBoot)
{
    *pbUsbBoot = QELTManutilIsUsbBoot();
    gbSupportEmmcBoot = QLIBCConfDefaultKeyIsYes("support_emmc_boot");
    syslog(LOG_ERR, "%s:%d Start of the updater...", __FILE__, __LINE__);
    WriteUpdateLog("Start of the update...");
}
