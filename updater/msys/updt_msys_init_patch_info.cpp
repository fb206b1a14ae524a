// The second engine's plan: which partitions get a new image and how many units each needs.
#include <climits>
#include <cstdint>
#include <sys/stat.h>
#include <syslog.h>

#include "msys/msys_engine.hpp"

namespace {

// Gives syslog "(null)" instead of a null pointer for %s.
const char *Text(const char *sz)
{
    return sz ? sz : "(null)";
}

int32_t Blocks(uint64_t cbData)
{
    // Rounds up: data one byte longer than two units needs 3 units, and 0 bytes needs 0.
    uint64_t n = cbData / updt::msys::kUnit + (cbData % updt::msys::kUnit != 0 ? 1 : 0);
    // The clamp keeps a huge image from wrapping to a negative count, which would make its balance
    // look positive.
    return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

} // namespace

// Plans the first gnPatchInfo entries from rgEntry[i] and the image files. UPDTMSysDoPatch later
// reads the balance, size and fNeedUpdate set here, and both it and the roll-back re-partition
// with the unit size stored here. The plan entries are already rewritten when the total check at
// the end fails.
extern "C" int UPDTMSysInitPatchInfo(fis_image_desc *rgEntry, int nEntry)
{
    // Every entry is planned on its own record: fewer records than entries would be read past.
    if (!rgEntry || nEntry <= 0 || nEntry < gnPatchInfo) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    // The patch and the roll-back refuse to re-partition while this is 0.
    gEraseBlockSize = updt::msys::kUnit;
    syslog(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes",
           UPDT_MSYS_FLASH_UNITS, UPDT_MSYS_UNIT_SIZE);

    int64_t llTotal = 0;
    for (int i = 0; i < gnPatchInfo; ++i) {
        PATCH_INFO &entry = grgPatchInfo[i];
        const fis_image_desc &rec = rgEntry[i];
        struct stat st {};
        int32_t nBlock;
        // With no image, the partition is planned at the data length its record already holds and
        // is marked as not needing an update. It is then only rewritten if the flash gets
        // re-partitioned.
        if (!entry.szFile || ::stat(entry.szFile, &st) != 0) {
            syslog(LOG_ERR, "%s(%d): file [%s] not included in the patch package ", __func__,
                   __LINE__, Text(entry.szFile));
            entry.datalen = rec.data_length;
            nBlock = Blocks(entry.datalen);
            entry.fNeedUpdate = 0;
        } else {
            entry.datalen = static_cast<uint32_t>(st.st_size);
            nBlock = Blocks(static_cast<uint64_t>(st.st_size));
            entry.fNeedUpdate = 1;
        }
        entry.size = rec.size;
        entry.start = rec.flash_base;
        // Units the partition has, rounded down, minus the units its data needs. Example: 10 units
        // holding a 12-unit image gives -2, and any negative balance makes the patch re-partition.
        entry.balance = static_cast<int32_t>(entry.size / updt::msys::kUnit) - nBlock;
        entry.delta = 0;
        syslog(LOG_ERR,
               "PATCHINFO: partition[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] "
               "nblock[%d] balance[%d] fneedupdate[%d]",
               Text(entry.szPart), Text(entry.szFile), entry.start, static_cast<int>(entry.size),
               static_cast<unsigned long>(entry.datalen), nBlock, entry.balance, entry.fNeedUpdate);
        // The 64-bit total cannot overflow, because each count is clamped to INT32_MAX.
        llTotal += nBlock;
    }
    // An over-large total fails before anything is written to flash.
    if (llTotal > UPDT_MSYS_FLASH_UNITS) {
        syslog(LOG_ERR, "%s(%d): the binary size exceeds flash size limit(total = %d blocks)",
               __func__, __LINE__, llTotal > INT_MAX ? INT_MAX : static_cast<int>(llTotal));
        return -1;
    }
    return 0;
}
