// What the flash plan, patch and roll-back share inside the updater.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "updater.h"

namespace updt::flash {

// A FIS name comes from flash: it is read within its 16 bytes, terminated or not.
inline std::string FisName(const fis_image_desc &rec)
{
    return std::string(rec.name, strnlen(rec.name, sizeof rec.name));
}

// A FIS record's name against a table name, without regard to case and never reading past the
// record's 16 bytes.
bool FisNameIs(const fis_image_desc &rec, const char *szPart);

// Where the flash that the directory describes lies: from the last "RedBoot" record to the end
// of the last "FIS Directory" record (0 for what is missing).
struct FlashSpan {
    uint32_t ulAddrMtd0 = 0;
    uint32_t ulAddrMtd7 = 0;
    uint32_t ulSizeMtd7 = 0;
};
FlashSpan FindFlashSpan(const fis_image_desc *rgEntry, int nEntry);

// What the flash patch of this run did to the flash, for the roll-back: the physical ranges it
// erased or wrote (from the first erase request of a partition on), and the devices whose range
// it set.
void NoteTouched(uint32_t start, uint32_t size);
bool Touched(uint32_t start, uint32_t size);
void NoteRangeSet(const char *szDev);
bool RangeWasSet(const char *szDev);

// The flash patch's progress record: 60 + done x 40 / total, or 60 while the total is 0.
void WriteFlashProgress();

// The POSIX cksum CRC of the file szPath followed by 0xFF bytes up to llPadTo bytes (none when
// the file is not shorter): true with the CRC, false when it cannot be opened or read, or when it
// holds more than llMaxLength bytes (EFBIG), of which no more are read.
bool PaddedFileCrc(const char *szPath, int64_t llMaxLength, int64_t llPadTo, uint32_t *pCrc);

} // namespace updt::flash
