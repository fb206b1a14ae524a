#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>

#include "mtd/mtd_device.hpp"

extern "C" int QELTMTDGetPartitionInfo(const char *szDev, void *pEntries, int cbEntries,
                                       int *pEndOffset)
{
    const bool bCopy = pEntries != nullptr && cbEntries > 0;
    const bool bCount = pEntries == nullptr && cbEntries == 0;
    if (szDev == nullptr || pEndOffset == nullptr || !(bCopy || bCount)) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    kit::UniqueFd fd(open(szDev, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    auto *pOut = static_cast<unsigned char *>(pEntries);
    int nOffset = 0;
    int nCount = 0;
    for (;;) {
        unsigned char rgEntry[sizeof(fis_image_desc)];
        std::memset(rgEntry, 0, sizeof rgEntry);
        if (QLIBCProcRead(fd.get(), rgEntry, sizeof rgEntry) != static_cast<int>(sizeof rgEntry)) {
            // The directory has no end marker (or cannot be read): not even the count is
            // returned. The errno shown is stale, as the read wrapper restores it.
            syslog(LOG_ERR, "%s(%d): failed to read from %s(errno = %d)", __func__, __LINE__, szDev,
                   errno);
            return -1;
        }
        if (rgEntry[0] == 0xFF) {
            *pEndOffset = nOffset;
            return nCount;
        }
        if (nOffset > INT_MAX - static_cast<int>(sizeof rgEntry)) {
            // The offset would no longer fit the result.
            syslog(LOG_ERR, "%s(%d): not enough memory", __func__, __LINE__);
            return -1;
        }
        nOffset += sizeof rgEntry;
        nCount++;
        if (bCopy) {
            // Checked per entry, after the earlier ones were copied.
            if (cbEntries < nOffset) {
                syslog(LOG_ERR, "%s(%d): not enough memory", __func__, __LINE__);
                return -1;
            }
            std::memcpy(pOut + nOffset - sizeof rgEntry, rgEntry, sizeof rgEntry);
        }
    }
}
