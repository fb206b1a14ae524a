/*
 * Sets a partition's offset and size on an MTD device with one request, without checking either
 * value against the device geometry. Returns 0 on success, or -1 on a null name, an open failure
 * or a failed ioctl.
 */
#include <cerrno>
#include <syslog.h>

#include "mtd/mtd_device.hpp"

extern "C" int QELTMTDModifyPartitionSize(const char *szDev, uint32_t uOffset, uint32_t cbPartition)
{
    if (szDev == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    kit::UniqueFd fd = qelt::mtd::Open(__func__, __LINE__, szDev);
    if (!fd)
        return -1;
    MTD_PARTITION_RANGE range = {uOffset, cbPartition};
    if (QELTPlatformIoctl(fd.get(), szDev, qelt::mtd::kSetPartitionRange, &range) == -1) {
        syslog(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", szDev, errno);
        return -1;
    }
    return 0;
}
