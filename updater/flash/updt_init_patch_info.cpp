// The flash plan: which partitions the patch rewrites, and whether their images fit.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <syslog.h>

#include "flash/flash_engine.hpp"
#include "kit_text.hpp"

namespace {

constexpr const char *kBootLoaderImage = "RedBoot.msys";

// True when the flash already holds the boot-loader image followed by erased bytes: the CRC
// of the partition equals that of the image filled up with 0xFF to the partition's length.
// Whatever keeps the comparison from being made leaves the boot loader alone, except an image
// that cannot be read (no regular file, a file of the kernel's), which is written; its copy to
// the partition then fails as well. An image longer than the partition differs without
// being read, and one that grew since its stat is not read past the size planned.
bool BootLoaderUnchanged(const PATCH_INFO &entry, const struct stat &st)
{
    const char *szDev = SzUPDTGetDeviceByName(entry.szPart);
    char szCrc[16] = "", szSize[16] = "";
    if (!szDev || UPDTGetChecksum(szDev, szCrc, szSize) != 0)
        return true;
    int64_t llPartition = kit::ToInt32(szSize);
    if (st.st_size > llPartition)
        return false;
    uint32_t crc = 0;
    if (!updt::flash::PaddedFileCrc(entry.szFile, st.st_size, llPartition, &crc)) {
        syslog(LOG_ERR, "%s:%d fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", __FILE__,
               __LINE__, entry.szFile, 1);
        return false;
    }
    char szImageCrc[16];
    std::snprintf(szImageCrc, sizeof szImageCrc, "%u", crc);
    return std::strcmp(szImageCrc, szCrc) == 0;
}

} // namespace

extern "C" int UPDTInitPatchInfo(const fis_image_desc *rgEntry, int nEntry)
{
    if (!rgEntry || nEntry < 1) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    const char *szFisDev = SzUPDTGetDeviceByName("FIS Directory");
    mtd_info_user info{};
    if (!szFisDev || QELTMTDGetDeviceInfo(szFisDev, &info, sizeof info) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to get device info", __func__, __LINE__);
        return -1;
    }
    gEraseBlockSize = info.erasesize;
    if (gEraseBlockSize == 0) {
        syslog(LOG_ERR, "%s(%d): gEraseBlockSize == 0", __func__, __LINE__);
        return -1;
    }
    const uint32_t eb = gEraseBlockSize;

    updt::flash::FlashSpan span = updt::flash::FindFlashSpan(rgEntry, nEntry);
    if (span.ulSizeMtd7 == 0 || span.ulAddrMtd0 >= span.ulAddrMtd7) {
        syslog(LOG_ERR, "%s(%d): ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", __func__,
               __LINE__, static_cast<unsigned long>(span.ulAddrMtd7),
               static_cast<unsigned long>(span.ulAddrMtd0),
               static_cast<unsigned long>(span.ulSizeMtd7));
        syslog(LOG_ERR, "%s(%d): flashsize == 0", __func__, __LINE__);
        return -1;
    }
    uint32_t flashsize = span.ulSizeMtd7 + span.ulAddrMtd7 - span.ulAddrMtd0;
    if (flashsize == 0) {
        syslog(LOG_ERR, "%s(%d): flashsize == 0", __func__, __LINE__);
        return -1;
    }
    syslog(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", flashsize, eb);
    if (gnPatchInfo < 1)
        return 0;

    // Counted on 64 bits: block counts of huge images must not wrap round to a total that fits.
    uint64_t total = 0;
    for (int i = 0; i < gnPatchInfo; ++i) {
        PATCH_INFO &entry = grgPatchInfo[i];
        int idx = GetIdxByName(entry.szPart, rgEntry, nEntry);
        if (idx < 0) {
            syslog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", __func__, __LINE__, i,
                   entry.szPart ? entry.szPart : "(null)");
            return -1;
        }
        const fis_image_desc &fis = rgEntry[idx];

        struct stat st {};
        bool bRewrite = false;
        if (!entry.szFile || ::stat(entry.szFile, &st) != 0) {
            syslog(LOG_ERR, "%s(%d): file [%s] not included in the patch package ", __func__,
                   __LINE__, entry.szFile ? entry.szFile : "(null)");
        } else if (std::strcmp(entry.szFile, kBootLoaderImage) == 0) {
            bRewrite = !BootLoaderUnchanged(entry, st);
            if (!bRewrite)
                syslog(LOG_ERR, "Skipping %s due to the checksum matches", entry.szFile);
        } else {
            bRewrite = true;
        }

        int32_t nblock = 0;
        entry.start = fis.flash_base;
        entry.size = fis.size;
        entry.delta = 0;
        if (bRewrite) {
            const uint64_t llSize = static_cast<uint64_t>(st.st_size);
            const uint64_t llBlocks = (llSize + eb - 1) / eb;
            // A count beyond int32 is far beyond any flash: it stays too large, never cut.
            nblock = llBlocks > INT32_MAX ? INT32_MAX : static_cast<int32_t>(llBlocks);
            entry.datalen = static_cast<uint32_t>(llSize);
            entry.balance = static_cast<int32_t>(int64_t{fis.size / eb} - nblock);
            entry.fNeedUpdate = 1;
            total += llBlocks;
        } else {
            entry.datalen = fis.data_length;
            uint32_t used = static_cast<uint32_t>((uint64_t{fis.data_length} + eb - 1) / eb);
            entry.balance = static_cast<int32_t>(fis.size / eb - used);
            entry.fNeedUpdate = 0;
        }
        syslog(LOG_ERR,
               "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] "
               "nblock[%d] balance[%d] fneedupdate[%d]",
               entry.szPart, entry.szFile ? entry.szFile : "(null)", entry.start,
               static_cast<int32_t>(entry.size), static_cast<unsigned long>(entry.datalen), nblock,
               entry.balance, entry.fNeedUpdate);
    }
    if (total > flashsize / eb) {
        syslog(LOG_ERR, "%s(%d): the binary size exceeds flash size limit(total = %d)", __func__,
               __LINE__, total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total));
        return -1;
    }
    return 0;
}
