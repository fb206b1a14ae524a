// The helpers the operations of the second flash engine share.
#include <cstdio>
#include <cstring>
#include <string>
#include <syslog.h>

#include "flash/flash_engine.hpp"
#include "kit_text.hpp"
#include "msys/msys_engine.hpp"

namespace updt::msys {

// Returns false when fewer than kPartitions entries are planned, or when any of the first
// kPartitions entries has no name or a name too long for a record. Entries past kPartitions are
// not checked.
bool PatchTableCoversFlash()
{
    if (gnPatchInfo < kPartitions)
        return false;
    for (int i = 0; i < kPartitions; ++i) {
        const char *szPart = grgPatchInfo[i].szPart;
        // A length equal to the field size is refused because the terminator also needs a byte.
        // With a 16-byte field, a 15-character name fits and a 16-character one does not.
        if (!szPart || std::strlen(szPart) >= sizeof(fis_image_desc{}.name))
            return false;
    }
    return true;
}

bool BackupPath(char (&szPath)[256], const fis_image_desc &rec)
{
    int n = std::snprintf(szPath, sizeof szPath, "%s/%s/mtd_%s", gszUpdaterDir, "b@ckup",
                          updt::flash::FisName(rec).c_str());
    // snprintf returns the length it would have written. A value of 256 or more means the path was
    // cut, and a negative one is an output error, so both give false.
    return n >= 0 && static_cast<size_t>(n) < sizeof szPath;
}

bool DdCommand(char (&szCmd)[256], const char *szSrc, int j, uint32_t nCount, const char *szFunc)
{
    const std::string dev = "/dev/mtd" + std::to_string(j);
    std::string count;
    // With nCount 0 no count is added, and dd copies until the source ends. With nCount 5 the
    // suffix is " count=5", which copies five 16384-byte blocks.
    if (nCount != 0)
        count = " count=" + std::to_string(nCount);
    int n =
        std::snprintf(szCmd, sizeof szCmd, "/bin/dd if=%s of=%s bs=16384%s",
                      kit::ShellQuote(szSrc).c_str(), kit::ShellQuote(dev).c_str(), count.c_str());
    // A cut command would copy another file, or into another place.
    if (n < 0 || static_cast<size_t>(n) >= sizeof szCmd) {
        // The log names szFunc because __func__ here would name this helper instead of the caller.
        syslog(LOG_ERR, "%s(%d): the command writing [%s] does not fit in %zu bytes", szFunc,
               __LINE__, dev.c_str(), sizeof szCmd);
        return false;
    }
    return true;
}

} // namespace updt::msys
