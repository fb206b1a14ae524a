// Making room: erase blocks move from the partitions with the most to spare to those whose
// image does not fit, and the partitions after a changed one shift.
#include <strings.h>
#include <syslog.h>

#include "updater.h"

namespace {

bool CanGiveBlocks(const PATCH_INFO &entry)
{
    return !UPDTIsFixedPartition(entry.szPart) &&
           !(entry.szPart && strcasecmp(entry.szPart, "RedBoot.msys") == 0);
}

} // namespace

extern "C" int ErrUPDTAdjustPartitionSize(PATCH_INFO *rgPatchInfo, int nPatchInfo)
{
    if (nPatchInfo < 1)
        return 0;
    if (!rgPatchInfo)
        return -1;
    // A fixed partition is never moved or resized, so blocks given to it would only shrink a
    // donor and move its neighbours while its own image still does not fit: refuse first.
    for (int i = 0; i < nPatchInfo; ++i) {
        if (rgPatchInfo[i].balance < 0 && UPDTIsFixedPartition(rgPatchInfo[i].szPart)) {
            syslog(LOG_ERR, "%s(%d): negative balance", __func__, __LINE__);
            return -1;
        }
    }

    for (int i = 0; i < nPatchInfo; ++i) {
        PATCH_INFO &current = rgPatchInfo[i];
        while (current.balance < 0) {
            PATCH_INFO *pDonor = nullptr;
            for (int j = 0; j < nPatchInfo; ++j) {
                if (j == i || !CanGiveBlocks(rgPatchInfo[j]))
                    continue;
                if (!pDonor || rgPatchInfo[j].balance > pDonor->balance)
                    pDonor = &rgPatchInfo[j];
            }
            if (!pDonor || pDonor->balance < 1) {
                syslog(LOG_ERR, "%s(%d): negative balance", __func__, __LINE__);
                return -1;
            }
            --pDonor->balance;
            --pDonor->delta;
            ++current.balance;
            ++current.delta;
        }
    }

    // Starts and sizes in u32, as the target computes them: a shift down wraps back exactly.
    const uint32_t eb = gEraseBlockSize;
    int32_t s = 0;
    for (int i = 0; i < nPatchInfo; ++i) {
        PATCH_INFO &entry = rgPatchInfo[i];
        if (UPDTIsFixedPartition(entry.szPart))
            continue;
        if (entry.delta == 0 && s == 0)
            continue;
        entry.fNeedUpdate = 1;
        entry.start += static_cast<uint32_t>(s) * eb;
        s += entry.delta;
        entry.size += static_cast<uint32_t>(entry.delta) * eb;
    }
    return 0;
}
