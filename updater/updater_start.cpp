#include <cstdio>
#include <syslog.h>

#include "updater.h"

namespace {

// The two platform answers come from facilities of the system and core libraries that are
// not in this tree yet. Until they are, both answer 0, which is also their answer when the
// flag file or the information file cannot be read; nothing that relies on them can succeed
// yet, since the full update and the side modes that would use them are not built either.
int32_t IsUsbBoot() { return 0; }
int32_t SupportsEmmcBoot() { return 0; }

} // namespace

extern "C" void UpdaterStart(int32_t *pbUsbBoot)
{
    *pbUsbBoot = IsUsbBoot();
    gbSupportEmmcBoot = SupportsEmmcBoot();
    syslog(LOG_ERR, "%s:%d Start of the updater...", __FILE__, __LINE__);
    WriteUpdateLog("Start of the update...");
    snprintf(gszLanguage, sizeof(gszLanguage), "%s", "enu");
    snprintf(gszVolume, sizeof(gszVolume), "%s", "/volume1");
}
