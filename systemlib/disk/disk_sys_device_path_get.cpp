/*
 * Writes the system device's path into the caller's buffer: "/dev/md0" when RAID is supported,
 * otherwise "/dev/sda1"; returns 0, or -1 for a null or empty buffer.
 */
#include <cstdio>
#include <syslog.h>

#include "qelt.h"

extern "C" int QELTDiskSysDevicePathGet(char *szDevPath, size_t cbDevPath)
{
    const int bRaid = QLIBCConfSupportRaid();
    if (!szDevPath || cbDevPath == 0) {
        syslog(LOG_ERR, "%s:%d out put szDevPath can not be NULL and path length can't be zero",
               __FILE__, __LINE__);
        return -1;
    }
    if (bRaid == 1)
        snprintf(szDevPath, cbDevPath, "%s", "/dev/md0");
    else
        snprintf(szDevPath, cbDevPath, "%s/%sa1", "/dev", "sd");
    return 0;
}
