// The second engine's partition table, read from the kernel into directory-style records.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>

#include "kit.hpp"
#include "msys/msys_engine.hpp"

extern "C" int UPDTMSysGetPartitionInfo(fis_image_desc *rgEntry)
{
    // The names come from the patch table: a missing one, or one longer than the record's name
    // field, would be copied from NULL or over the record's other fields.
    if (!rgEntry || !updt::msys::PatchTableCoversFlash()) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    MSYS_PARTITION_INFO info;
    std::memset(&info, 0, sizeof info);
    kit::UniqueFd fd(::open(updt::msys::kTableDevice, O_RDWR | O_CLOEXEC));
    if (!fd) {
        syslog(LOG_ERR, "%s(%d): fail to open /dev/mtd0, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    if (QELTPlatformIoctl(fd.get(), updt::msys::kTableDevice, updt::msys::kRequestTable, &info) ==
        -1) {
        syslog(LOG_ERR, "%s(%d): fail to get partition information, errno = %d", __func__, __LINE__,
               errno);
        return -1;
    }
    uint32_t base = 0;
    for (int i = 0; i < updt::msys::kPartitions; ++i) {
        const char *szPart = grgPatchInfo[i].szPart;
        std::memcpy(rgEntry[i].name, szPart, std::strlen(szPart) + 1);
        rgEntry[i].flash_base = base;
        rgEntry[i].size = info.rg[i].size;
        rgEntry[i].data_length = info.rg[i].datalen;
        base += info.rg[i].size;
    }
    return updt::msys::kPartitions;
}
