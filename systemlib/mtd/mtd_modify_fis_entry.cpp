/*
 * Passes a caller's FIS entry update to the MTD device through the set-entry request, opening the
 * device read-write without querying its geometry. Returns 0 on success, or -1 on a null argument,
 * an open failure or an ioctl result of -1.
 */
#include <cerrno>
#include <syslog.h>

#include "mtd/mtd_device.hpp"

extern "C" int QELTMTDModifyFISEntry(const char *szDev, const FIS_ENTRY_UPDATE *pEntry)
{
    if (szDev == nullptr || pEntry == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    kit::UniqueFd fd = qelt::mtd::Open(__func__, __LINE__, szDev);
    if (!fd)
        return -1;
    // The kernel only reads the record; the seam's argument is not const.
    if (QELTPlatformIoctl(fd.get(), szDev, qelt::mtd::kSetFisEntry,
                          const_cast<FIS_ENTRY_UPDATE *>(pEntry)) == -1) {
        syslog(LOG_ERR, "%s: Failed to set the mtd info of %s by ioctl, errno = %d\n", __func__,
               szDev, errno);
        return -1;
    }
    return 0;
}
