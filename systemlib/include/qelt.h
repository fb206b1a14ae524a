/* The system library: service store, file systems and volumes, boot device, system disk,
 * MTD flash, HA flags, hardware commands, and the platform seam.
 * C-compatible: every record has a fixed layout and no exception crosses these calls. */
#ifndef QELT_H
#define QELT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "qlibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Platform seam ----------------------------------------------------------------------- */

/* The only door to device requests that the appliance's kernel serves: every MTD, flash-engine
 * and BIOS-driver request of the system goes through it. szDev is the path the caller opened fd
 * by (the production side ignores it). Returns what ioctl(2) returns: -1 with errno on failure. */
int QELTPlatformIoctl(int fd, const char *szDev, unsigned long ulRequest, void *pArg);
/* Kernel call 405 on the appliance: nOp 1 reserves, 0 releases the flash driver's buffer.
 * 0, or -1 with errno. */
long QELTPlatformDriverBuffer(int nOp);

/* ---- Service configuration store --------------------------------------------------------- */

/* ---- Service queries and config-info lists ----------------------------------------------- */

/* ---- Mounted file systems and free space ------------------------------------------------- */

/* ---- Volume paths, mount-point listing and directory creation ---------------------------- */

/* ---- Boot-device lock and mount ---------------------------------------------------------- */

/* ---- System device, partition query and HA state ----------------------------------------- */

/* ---- MTD flash devices and the FIS directory --------------------------------------------- */

/* struct mtd_info_user (32 bytes; size and erasesize are what callers read) and
 * struct erase_info_user (8 bytes) are Linux's own. */
#include <mtd/mtd-user.h>

/* One entry of the RedBoot FIS directory, little-endian. A first name byte 0xFF (erased
 * flash) ends the directory. */
typedef struct fis_image_desc {
    char name[16];       /* NUL-terminated */
    uint32_t flash_base; /* start in the flash, bytes */
    uint32_t mem_base;
    uint32_t size; /* bytes */
    uint32_t entry_point;
    uint32_t data_length; /* bytes of image data */
    uint8_t reserved[212];
    uint32_t desc_cksum;
    uint32_t file_cksum;
} fis_image_desc;

/* A partition's new place, sent on the partition's own device: bytes from the flash's start. */
typedef struct {
    uint32_t start;
    uint32_t size;
} MTD_PARTITION_RANGE;

/* The FIS directory entry called name (at most 15 characters) rewritten with these values;
 * sent on the directory's device. */
typedef struct {
    char name[16];
    uint32_t flash_base;
    uint32_t size;
    uint32_t data_length;
} FIS_ENTRY_UPDATE;

#ifdef __cplusplus
/* The kernel and the boot loader read these records byte for byte. */
static_assert(sizeof(fis_image_desc) == 256, "fis_image_desc is a 256-byte directory record");
static_assert(sizeof(MTD_PARTITION_RANGE) == 8, "the partition-size request carries 8 bytes");
static_assert(sizeof(FIS_ENTRY_UPDATE) == 28, "the FIS-entry request carries 28 bytes");
#endif

/* Every operation below opens the device szDev (such as "/dev/mtd5"), issues its requests,
 * closes it and returns 0 (or a count) or -1, logging why at LOG_ERR; none records the last
 * error. */

/* Zeroes all cbInfo (at least 32) bytes of pInfo, then puts the device's mtd_info_user there. */
int QELTMTDGetDeviceInfo(const char *szDev, void *pInfo, unsigned int cbInfo);
/* Reads the FIS directory from the device's start: the number of entries before the end
 * marker, with the marker's byte offset in *pEndOffset. Count mode: pEntries NULL and
 * cbEntries 0; copy mode also copies the entries into pEntries (cbEntries bytes). */
int QELTMTDGetPartitionInfo(const char *szDev, void *pEntries, int cbEntries, int *pEndOffset);
/* Asks the kernel to move the partition szDev to uOffset and give it cbPartition bytes. */
int QELTMTDModifyPartitionSize(const char *szDev, uint32_t uOffset, uint32_t cbPartition);
/* Asks the kernel to rewrite the FIS entry named in pEntry, on the directory's device szDev. */
int QELTMTDModifyFISEntry(const char *szDev, const FIS_ENTRY_UPDATE *pEntry);
/* Erases the whole device. */
int QELTMTDErasePartition(const char *szDev);
/* Erases cbLength bytes from uStart; the range must lie inside the device. */
int QELTMTDErasePartitionRange(const char *szDev, uint32_t uStart, uint32_t cbLength);
/* Locks the whole device when bLock is 1, else unlocks it. */
int QELTMTDILock(const char *szDev, int bLock);
/* QELTMTDILock(szDev, 0). */
int QELTMTDUnlock(const char *szDev);

/* ---- Hardware commands and automatic power-on -------------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* QELT_H */
