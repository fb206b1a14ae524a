// The flash patch: each partition to rewrite gets its range, is erased, written, read back and
// described anew in the FIS directory, with three tries per partition.
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>
#include <vector>

#include "flash/flash_engine.hpp"
#include "kit.hpp"
#include "kit_text.hpp"

namespace {

constexpr const char *kFunc = "UPDTDoPatch";
// Erase requests go in pieces of 0x80000 bytes, and the rest of a partition goes in single erase
// blocks.
constexpr uint32_t kEraseRange = 0x80000; // also the largest erase block the patch accepts
constexpr ssize_t kTries = 3;
constexpr int kWriteChunk = 0x4000;
constexpr int kVerifyChunk = 8192;
// With write and read-back at 1 each, a partition whose size equals its image costs 7 units per
// byte, which the 7.7 scale of the total covers.
constexpr uint64_t kEraseWeight = 5; // per byte; writing and verifying weigh 1

// Failed lets the partition be tried again; Fatal ends the patch at once.
enum class TryResult { Good, Failed, Fatal };

// Half-open and in 64 bits, so that start plus size cannot wrap.
struct Span {
    uint64_t start, end;
};
// Both lists are per run: UPDTDoPatch clears them, NoteTouched and NoteRangeSet fill them, and
// Touched and RangeWasSet read them.
std::vector<Span> gTouched;
std::vector<std::string> gRangeSet;

// False when the entry has no file or the joined path cannot be made.
bool ImagePath(char (&szImage)[256], const PATCH_INFO &entry)
{
    return entry.szFile && kit::JoinPath(szImage, gszUpdaterDir, entry.szFile);
}

void EraseRange(const char *szDev, uint32_t uStart, uint32_t cbLength)
{
    // A range that fails is only logged: the read-back catches the written part.
    if (QELTMTDErasePartitionRange(szDev, uStart, cbLength) != 0)
        syslog(LOG_ERR, "%s: QELTMTDErasePartitionRange() %d - %d fail", kFunc,
               static_cast<int32_t>(uStart), static_cast<int32_t>(uStart + cbLength));
    // Counted whether the erase succeeded or not, so the progress keeps moving.
    gllProgressDone += kEraseWeight * cbLength;
    updt::flash::WriteFlashProgress();
}

TryResult OneTry(const PATCH_INFO &entry, const char *szDev, ssize_t n, uint64_t llEarlierData)
{
    // Each try restarts the count from two units per byte of the images already done plus the
    // erase units so far: 1000 earlier bytes and one erased 0x1000-byte partition give 2000 +
    // 20480.
    gllProgressDone = 2 * llEarlierData + gllEraseProgress;
    updt::flash::WriteFlashProgress();
    // A failed unlock, like a bad erase split, write or read-back, is retried; only a device whose
    // information cannot be used is fatal.
    if (QELTMTDUnlock(szDev) != 0) {
        syslog(LOG_ERR, "%s: unlock [%s] fail", kFunc, szDev);
        return TryResult::Failed;
    }
    syslog(LOG_ERR, "%s:%d(%s) Try to Erase MTD Partition(%s), [%zd/%d]...", __FILE__, __LINE__,
           kFunc, szDev, n, static_cast<int>(kTries));
    mtd_info_user info{};
    if (QELTMTDGetDeviceInfo(szDev, &info, sizeof info) != 0) {
        syslog(LOG_ERR, "Failed to get information of the device [%s]!!\n", szDev);
        syslog(LOG_ERR, "%s:%d(%s) Try to Update [%s] %zd counts failed ...", __FILE__, __LINE__,
               kFunc, szDev, n);
        return TryResult::Fatal;
    }
    // An erase block of 0 would divide by zero below; it is as unusable as one too large.
    if (info.erasesize == 0 || info.erasesize > kEraseRange) {
        syslog(LOG_ERR,
               "%s:%d(%s) ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!",
               __FILE__, __LINE__, kFunc);
        syslog(LOG_ERR, "%s:%d(%s) Try to Update [%s] %zd counts failed ...", __FILE__, __LINE__,
               kFunc, szDev, n);
        return TryResult::Fatal;
    }
    const uint32_t size = info.size;
    // A partition of 0x1A0000 bytes with 0x10000-byte blocks gets three requests of 0x80000 and
    // then two of 0x10000; a rest that is not a whole number of blocks fails the try.
    const uint32_t rest = size % kEraseRange;
    if (rest % info.erasesize != 0) {
        syslog(LOG_ERR, "%s: QELTMTDErasePartition() fail, Erase MTD rest of size fail !!", kFunc);
        return TryResult::Failed;
    }
    // Noted before the first erase request, at the planned physical start with the device's size,
    // so a try that fails later still leaves the range for the roll-back.
    updt::flash::NoteTouched(entry.start, size);
    uint32_t offset = 0;
    for (uint32_t k = 0; k < size / kEraseRange; ++k, offset += kEraseRange)
        EraseRange(szDev, offset, kEraseRange);
    for (uint32_t k = 0; k < rest / info.erasesize; ++k, offset += info.erasesize)
        EraseRange(szDev, offset, info.erasesize);
    if (offset != size) {
        syslog(LOG_ERR, "%s: QELTMTDErasePartition() fail", kFunc);
        return TryResult::Failed;
    }
    // Added only once the erase loop has run, so a later try or partition starts after it.
    gllEraseProgress += kEraseWeight * size;

    char szImage[256];
    if (!ImagePath(szImage, entry))
        return TryResult::Failed;
    syslog(LOG_ERR, "%s:%d(%s) Try to Write MTD Partition(%s), [%zd/%d]...", __FILE__, __LINE__,
           kFunc, szDev, n, static_cast<int>(kTries));
    // Both fail when the image length differs from datalen; the read-back compares every byte
    // written.
    if (UPDTCopyFile(szImage, szDev, entry.datalen, kWriteChunk) != 0)
        return TryResult::Failed;
    syslog(LOG_ERR, "%s:%d(%s) Try to Verify MTD Partition(%s), [%zd/%d]...", __FILE__, __LINE__,
           kFunc, szDev, n, static_cast<int>(kTries));
    if (UPDTVerifyFile(szImage, szDev, entry.datalen, kVerifyChunk) != 0)
        return TryResult::Failed;
    return TryResult::Good;
}

// Every partition to rewrite must be writable as planned before the first request: its device
// and image exist, the image has the planned length, and its new range lies in the flash
// without touching any other partition. A failure found only after the erase would leave the
// partition empty, and for good in a group update, which keeps no backups.
bool PlanCanBeCarriedOut(const fis_image_desc *rgEntry, int nEntry)
{
    struct Range {
        uint64_t start, end;
    };
    std::vector<Range> ranges;
    // Each record starts with its range in the directory.
    for (int j = 0; j < nEntry; ++j)
        ranges.push_back(
            {rgEntry[j].flash_base, uint64_t{rgEntry[j].flash_base} + rgEntry[j].size});
    // For each patch entry, the index of its record, or -1 when it has no name or no record.
    std::vector<int> planned(static_cast<size_t>(gnPatchInfo), -1);
    for (int i = 0; i < gnPatchInfo; ++i) {
        const PATCH_INFO &entry = grgPatchInfo[i];
        for (int j = 0; entry.szPart && j < nEntry; ++j) {
            if (updt::flash::FisNameIs(rgEntry[j], entry.szPart)) {
                planned[static_cast<size_t>(i)] = j;
                // The planned range replaces the current one, so the clash test below sets new
                // ranges against the new ranges of other moved partitions.
                ranges[static_cast<size_t>(j)] = {entry.start, uint64_t{entry.start} + entry.size};
                break;
            }
        }
    }

    const updt::flash::FlashSpan span = updt::flash::FindFlashSpan(rgEntry, nEntry);
    // With no "FIS Directory" record this is 0, and every partition that moves or grows then lies
    // outside.
    const uint64_t flashEnd = uint64_t{span.ulAddrMtd7} + span.ulSizeMtd7;
    for (int i = 0; i < gnPatchInfo; ++i) {
        const PATCH_INFO &entry = grgPatchInfo[i];
        if (!entry.fNeedUpdate)
            continue;
        const char *szPart = entry.szPart ? entry.szPart : "(null)";
        // gszDevMtdPartition is checked here because the FIS entry update after each write needs
        // it.
        if (!entry.szPart || !SzUPDTGetDeviceByName(entry.szPart) || !gszDevMtdPartition) {
            syslog(LOG_ERR, "%s(%d): fail to get device path", kFunc, __LINE__);
            return false;
        }
        char szImage[256];
        struct stat st {};
        // The image must exist and hold exactly datalen bytes, and datalen must not be 0.
        if (!ImagePath(szImage, entry) || ::stat(szImage, &st) != 0 || entry.datalen == 0 ||
            static_cast<uint64_t>(st.st_size) != entry.datalen) {
            syslog(LOG_ERR,
                   "%s(%d): partition [%s] needs its image [%s/%s] of %u bytes, nothing "
                   "written",
                   kFunc, __LINE__, szPart, gszUpdaterDir, entry.szFile ? entry.szFile : "(null)",
                   entry.datalen);
            return false;
        }
        int j = planned[static_cast<size_t>(i)];
        const uint64_t start = entry.start, end = uint64_t{entry.start} + entry.size;
        // A partition that keeps its place may lie anywhere the directory put it; one that
        // moves or grows must stay inside the flash the plan counted.
        bool bMoved =
            j < 0 || rgEntry[j].flash_base != entry.start || rgEntry[j].size != entry.size;
        bool bInside =
            j >= 0 && entry.size != 0 && (!bMoved || (start >= span.ulAddrMtd0 && end <= flashEnd));
        int clash = -1;
        // Records with an empty range are skipped; the first other range that overlaps is named:
        // [0x100000, 0x180000) clashes with a nonempty one starting at 0x17F000.
        for (int k = 0; bInside && clash < 0 && k < nEntry; ++k) {
            const Range &other = ranges[static_cast<size_t>(k)];
            if (k != j && other.start < other.end && other.start < end && start < other.end)
                clash = k;
        }
        if (!bInside || clash >= 0) {
            // %.16s is used because a record's name need not be terminated within its 16 bytes.
            syslog(LOG_ERR,
                   "%s(%d): new range 0x%08X+0x%08X of partition [%s] %s%.16s%s, nothing written",
                   kFunc, __LINE__, entry.start, entry.size, szPart,
                   clash >= 0 ? "overlaps [" : "lies outside the flash",
                   clash >= 0 ? rgEntry[clash].name : "", clash >= 0 ? "]" : "");
            return false;
        }
    }
    return true;
}

} // namespace

void updt::flash::NoteTouched(uint32_t start, uint32_t size)
{
    // The end is taken in 64 bits so that a range ending at the top of the 32-bit space does not
    // wrap to 0.
    gTouched.push_back({start, uint64_t{start} + size});
}

bool updt::flash::Touched(uint32_t start, uint32_t size)
{
    const uint64_t end = uint64_t{start} + size;
    // Half-open overlap test against every range noted in this run.
    for (const Span &s : gTouched)
        if (s.start < end && start < s.end)
            return true;
    return false;
}

void updt::flash::NoteRangeSet(const char *szDev)
{
    gRangeSet.emplace_back(szDev);
}

bool updt::flash::RangeWasSet(const char *szDev)
{
    // An exact, case-sensitive compare of device paths.
    for (const std::string &dev : gRangeSet)
        if (dev == szDev)
            return true;
    return false;
}

extern "C" int UPDTDoPatch(const fis_image_desc *rgEntry, int nEntry)
{
    if (!rgEntry || nEntry < 1) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    gTouched.clear();
    gRangeSet.clear();
    // The resize handles all entries in one call, so it runs once, at the first negative balance.
    for (int i = 0; i < gnPatchInfo; ++i) {
        if (grgPatchInfo[i].balance < 0) {
            syslog(LOG_ERR, "%s(%d): NEED RESIZE THE PARTITION", __func__, __LINE__);
            if (ErrUPDTAdjustPartitionSize(grgPatchInfo, gnPatchInfo) == -1) {
                syslog(LOG_ERR, "%s(%d): fail to resize", __func__, __LINE__);
                return -1;
            }
            break;
        }
    }
    uint64_t llSum = 0;
    for (int i = 0; i < gnPatchInfo; ++i)
        if (grgPatchInfo[i].fNeedUpdate)
            llSum += grgPatchInfo[i].datalen;
    // The earlier total is kept and the images' bytes are added, then scaled: 0 before and
    // 1,000,000 bytes of images give 7,700,000.
    gllProgressTotal = static_cast<uint64_t>(static_cast<double>(gllProgressTotal + llSum) * 7.7);

    // Checked before any flash request, so a plan that cannot be carried out sends nothing to the
    // flash.
    if (!PlanCanBeCarriedOut(rgEntry, nEntry))
        return -1;

    // Bytes of the images written and verified so far, for OneTry's progress restart.
    uint64_t llEarlierData = 0;
    for (int i = 0; i < gnPatchInfo; ++i) {
        const PATCH_INFO &entry = grgPatchInfo[i];
        if (!entry.fNeedUpdate) {
            syslog(LOG_ERR, "%s: skip updating [%s]", __func__, entry.szPart);
            continue;
        }
        const char *szDev = SzUPDTGetDeviceByName(entry.szPart);
        if (!szDev) {
            syslog(LOG_ERR, "%s(%d): fail to get device path", __func__, __LINE__);
            return -1;
        }
        // Noted before the request, so the roll-back also learns of a device whose range request
        // failed.
        updt::flash::NoteRangeSet(szDev);
        if (QELTMTDModifyPartitionSize(szDev, entry.start, entry.size) != 0) {
            syslog(LOG_ERR, "%s: QELTMTDModifyPartitionSize() fail", __func__);
            return -1;
        }
        TryResult result = TryResult::Failed;
        // Up to three tries, stopping at the first that is not Failed.
        for (ssize_t n = 0; n < kTries && result == TryResult::Failed; ++n)
            result = OneTry(entry, szDev, n, llEarlierData);
        if (result == TryResult::Fatal)
            return -1;
        if (result != TryResult::Good) {
            syslog(LOG_ERR, "%s:%d(%s) Try to Update [%s] %zd counts failed ...", __FILE__,
                   __LINE__, __func__, szDev, kTries);
            return -1;
        }
        // The directory entry changes only after the partition was written and read back.
        FIS_ENTRY_UPDATE update{};
        kit::CopyField(update.name, entry.szPart);
        update.flash_base = entry.start;
        update.size = entry.size;
        update.data_length = entry.datalen;
        if (QELTMTDModifyFISEntry(gszDevMtdPartition, &update) != 0) {
            syslog(LOG_ERR, "%s: QELTMTDModifyFISEntry() fail", __func__);
            return -1;
        }
        syslog(LOG_ERR, "%s: Finish updating [%s]", __func__, entry.szPart);
        llEarlierData += entry.datalen;
    }
    return 0;
}
