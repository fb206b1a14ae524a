// The flash table, the partition-to-device map and the lookups the flash engine shares.
#include <cstring>
#include <strings.h>
#include <syslog.h>

#include "flash/flash_engine.hpp"

// clang-format off
const PATCH_INFO grgFlashPatchInfo[UPDT_FLASH_PATCH_INFO_COUNT] = {
    // szPart            szFile            start datalen size balance delta fNeedUpdate fRequired
    {"RedBoot",        "RedBoot.msys",   0,    0,      0,   0,      0,    0,          1},
    {"zImage",         "zImage",         0,    0,      0,   0,      0,    0,          1},
    {"rd.gz",          "rd.bin",         0,    0,      0,   0,      0,    0,          1},
    {"vendor",         "vendor",         0,    0,      0,   0,      0,    0,          1},
    {"RedBoot Config", "RedBoot Config", 0,    0,      0,   0,      0,    0,          1},
    {"FIS Directory",  "FIS Directory",  0,    0,      0,   0,      0,    0,          1},
};

// The null pair ends the table, as the lookup loop in SzUPDTGetDeviceByName stops at the first
// entry with a null name or device.
const PARTITION_DEVICE grgFlashPartitionDevice[UPDT_PARTITION_DEVICE_COUNT] = {
    {"RedBoot",        "/dev/mtd0"},
    {"zImage",         "/dev/mtd1"},
    {"rd.gz",          "/dev/mtd2"},
    {"vendor",         "/dev/mtd3"},
    {"RedBoot Config", "/dev/mtd4"},
    {"FIS Directory",  "/dev/mtd5"},
    {nullptr,          nullptr},
};
// clang-format on

PARTITION_DEVICE grgPartitionDevice[UPDT_PARTITION_DEVICE_COUNT] = {};
const char *gszDevMtdPartition = nullptr;
// Bytes per erase block: ErrUPDTAdjustPartitionSize turns block counts into byte starts and sizes
// with it, so it must be set before a resize.
uint32_t gEraseBlockSize = 0;
// Progress units of the whole flash phase; while it is 0, WriteFlashProgress reports 60 rather
// than divide.
uint64_t gllProgressTotal = 0;
uint64_t gllProgressDone = 0;
// Erase units of the partitions erased so far in this patch, from which OneTry restarts the done
// count at each try.
uint64_t gllEraseProgress = 0;

namespace {

// clang-format off
constexpr const char *kFixedPartitions[] = {
    "vendor",
    "RedBoot Config",
    "FIS Directory",
};
// clang-format on

} // namespace

namespace updt::flash {

// The lengths must agree before the case-free compare, so a prefix never matches: "RedBoot"
// against a record named "RedBoot Config" gives 7 against 14 and false. A name over 16 bytes never
// matches, and szPart must not be null.
bool FisNameIs(const fis_image_desc &rec, const char *szPart)
{
    size_t len = std::strlen(szPart);
    return len <= sizeof rec.name && strnlen(rec.name, sizeof rec.name) == len &&
           strncasecmp(rec.name, szPart, len) == 0;
}

// Later records overwrite earlier ones, so the last of each name wins.
FlashSpan FindFlashSpan(const fis_image_desc *rgEntry, int nEntry)
{
    FlashSpan span;
    for (int i = 0; i < nEntry; ++i) {
        if (FisNameIs(rgEntry[i], "FIS Directory")) {
            span.ulAddrMtd7 = rgEntry[i].flash_base;
            span.ulSizeMtd7 = rgEntry[i].size;
        } else if (FisNameIs(rgEntry[i], "RedBoot")) {
            span.ulAddrMtd0 = rgEntry[i].flash_base;
        }
    }
    return span;
}

} // namespace updt::flash

extern "C" const char *SzUPDTGetDeviceByName(const char *szPart)
{
    if (!szPart) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return nullptr;
    }
    // The first case-free match wins; the scan reads grgPartitionDevice, which is zero-initialized
    // here, so every lookup fails until entries are stored in it.
    for (const PARTITION_DEVICE *p = grgPartitionDevice; p->szPart && p->szDev; ++p)
        if (strcasecmp(p->szPart, szPart) == 0)
            return p->szDev;
    syslog(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, szPart);
    return nullptr;
}

extern "C" int GetIdxByName(const char *szPart, const fis_image_desc *rgEntry, int nEntry)
{
    if (!szPart || !rgEntry) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    // The first matching record wins; -1 stands both for bad arguments and for no match.
    for (int i = 0; i < nEntry; ++i)
        if (updt::flash::FisNameIs(rgEntry[i], szPart))
            return i;
    syslog(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, szPart);
    return -1;
}

extern "C" int UPDTIsFixedPartition(const char *szPart)
{
    if (!szPart)
        return 0;
    for (const char *szFixed : kFixedPartitions)
        if (strcasecmp(szFixed, szPart) == 0)
            return 1;
    return 0;
}

namespace updt::flash {

// Maps done/total onto 60..100 and clamps: done at half the total gives 60 + 20 = 80, and done
// above the total gives 100.
void WriteFlashProgress()
{
    uint64_t value = 60;
    if (gllProgressTotal != 0)
        value += gllProgressDone * 40 / gllProgressTotal;
    SetUpdateProgress(UPDATE_PHASE_FLASH, value > 100 ? 100 : static_cast<int>(value));
}

} // namespace updt::flash
