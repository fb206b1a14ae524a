// The analysis of the patch in the updater directory against this system, before the update
// changes anything.
#include <cstring>
#include <strings.h>
#include <syslog.h>

#include "entry/extra_msg.hpp"
#include "updater.h"

namespace {

constexpr int kCodeMountFailed = 5;
constexpr int kCodePatchInvalid = 7;
constexpr int kCodeUniqueDiffers = 12;
constexpr int kCodeNoRoom = 16;

constexpr const char *kRootMount = "/tmpRoot";
constexpr size_t kUniqueCompared = 128;
// Installed builds up to this one unpack the package archive on a data volume.
constexpr int32_t kLastBuildUsingVolume = 7277;

constexpr const char *kSysPartitionText =
    "System volume is insufficient to extract upgrade patch, please backup all files and "
    "restore to factory default.";

int Analyze(int bNoInitrd, PATCH_VERSION_INFO *pPatch)
{
    int nCode = kCodePatchInvalid;
    std::memset(pPatch, 0, sizeof *pPatch);
    if (GetPatchVersionInfo(gszUpdaterDir, pPatch, &nCode) != 0)
        return nCode;

    if (!CheckSysPartitionSize(pPatch->llExtractSize)) {
        WriteExtraMsg(kSysPartitionText, __FILE__, __LINE__);
        return kCodeNoRoom;
    }

    SYS_VERSION_INFO sys = {};
    if (GetSysVersionInfo("/", &sys, &nCode) != 0)
        return nCode;
    if (CheckUpgradePath(&sys, pPatch, bNoInitrd, 0, &nCode) != 0)
        return nCode;

    // Both records hold terminated fields of 129 bytes; the bound keeps a record filled by
    // other means from being read past its field.
    if (strncasecmp(sys.szUnique, pPatch->szUnique, kUniqueCompared) != 0) {
        syslog(LOG_ERR, "%s:%d Org Unique = [%.*s], New Unique=[%.*s]", __FILE__, __LINE__,
               static_cast<int>(kUniqueCompared), sys.szUnique, static_cast<int>(kUniqueCompared),
               pPatch->szUnique);
        return kCodeUniqueDiffers;
    }

    if (sys.nBuildNumber <= kLastBuildUsingVolume &&
        CheckPackageSize("CheckPackageSize", pPatch->llPackageExtractSize, 1) != 0)
        return kCodeNoRoom;

    if (!bNoInitrd)
        return 0;

    // The installation environment also answers for the system already on the disk.
    char szDevPath[32] = {};
    (void)QELTDiskSysDevicePathGet(szDevPath, sizeof szDevPath);
    if (UPDTMountRootPartition(szDevPath) != 0) {
        syslog(LOG_ERR, "%s:%d fail to mount root partition at %s", __FILE__, __LINE__, kRootMount);
        return kCodeMountFailed;
    }
    SYS_VERSION_INFO disk = {};
    // A disk without a readable record has no system to protect: the install may go on.
    if (GetSysVersionInfo(kRootMount, &disk, &nCode) != 0)
        return 0;
    if (CheckUpgradePath(&disk, pPatch, bNoInitrd, 1, &nCode) != 0)
        return nCode;
    return 0;
}

} // namespace

extern "C" int AnalyzePatch(int bNoInitrd, PATCH_VERSION_INFO *pPatch)
{
    if (!pPatch) {
        syslog(LOG_ERR, "%s:%d bad parameters", __FILE__, __LINE__);
        return kCodePatchInvalid;
    }
    const int nResult = Analyze(bNoInitrd, pPatch);
    // Whatever /tmpRoot holds is released on every way out, also a mount the installer made.
    if (bNoInitrd)
        (void)UPDTUmount(kRootMount);
    return nResult;
}
