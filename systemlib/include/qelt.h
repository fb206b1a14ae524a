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

/* ---- Service configuration store --------------------------------------------------------- */

/* ---- Service queries and config-info lists ----------------------------------------------- */

/* ---- Mounted file systems and free space ------------------------------------------------- */

/* ---- Volume paths, mount-point listing and directory creation ---------------------------- */

/* ---- Boot-device lock and mount ---------------------------------------------------------- */

/* 1 when /proc/sys/kernel/qelt_dyn_module reads as a non-zero integer (the boot files live on
 * the boot device), else 0, also when it cannot be read. Read afresh on every call. */
int QELTManutilIsUsbBoot(void);
/* Takes the boot lock and mounts /dev/qeltboot2 at /tmp/bootmnt: 0 with the lock held and the
 * partition mounted, -1 with the lock not held and nothing mounted. */
int QELTBootPartitionUnlock(void);
/* Unmounts /tmp/bootmnt and gives the boot lock back; always 0. */
int QELTBootPartitionLock(void);
/* nOp 1 unlocks szDev (NULL: /dev/qeltboot2) at /tmp/bootmnt; any other value locks. */
int QELTBootPartitionLockSet(const char *szDev, int nOp);
/* The same for /dev/qeltboot1 at /boot/efi, under the same lock. */
int QELTBootEfiPartitionLockSet(int nOp);
/* Makes the mount point and mounts szDev there as ext2, else as vfat: 0 or -1. */
int QELTBootDeviceMount(const char *szDev, const char *szMountPoint);
/* Looks up (or creates with value 1) the boot semaphore: 1 with *pSemId set, 0 on failure. */
int QELTBootSemGet(int *pSemId);
/* Takes the boot lock, waiting without limit: 1 held, 0 not held. */
int QELTBootLockAcquire(void);
/* Gives the boot lock back; failures are only logged. */
void QELTBootLockRelease(void);
/* Adds 1 to the boot semaphore: 1, or 0 on failure. */
int QELTBootSemSignal(void);

/* ---- System device, partition query and HA state ----------------------------------------- */

/* Writes the system device ("/dev/md0" on RAID models, else "/dev/sda1"), cut like snprintf:
 * 0, or -1 when the buffer is NULL or its size 0. */
int QELTDiskSysDevicePathGet(char *szDevPath, size_t cbDevPath);
/* Asks /sbin/sfdisk for partition nPartition of szDisk ("sda" or "/dev/sda"): the sector count
 * with *pStartSector and *pPartitionId written, or -1 with both untouched. */
int64_t RCPartitionConfigs(int nPartition, const char *szDisk, uint64_t *pStartSector,
                           uint32_t *pPartitionId);
/* 1 when HA runs (markers in /tmp, else the "support_ha" and "runha" keys), else 0. */
int QELTHAIsRunning(void);
/* 1 when HA runs and this unit is the active node, else 0. */
int QELTHAIsActive(void);

/* ---- MTD flash devices and the FIS directory --------------------------------------------- */

/* ---- Hardware commands and automatic power-on -------------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* QELT_H */
