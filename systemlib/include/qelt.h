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

/* ---- Mounted file systems and free space ------------------------------------------------- */

/* File-system type codes of FS_INFO.fsType; gszFSTypeName holds each code's name. */
typedef enum {
    FS_TYPE_VFAT = 0,
    FS_TYPE_EXT3 = 1, /* every ext2/ext3/ext4 not named "ext4", and tmpfs */
    FS_TYPE_EXT4 = 2,
    FS_TYPE_BTRFS = 3,
    FS_TYPE_NTFS = 5,
    FS_TYPE_CIFS = 6,
    FS_TYPE_HFSPLUS = 7,
    FS_TYPE_ISO9660 = 8,
    FS_TYPE_UDF = 9,
    FS_TYPE_GLUSTERFS = 10,
    FS_TYPE_UBIFS = 11,
    FS_TYPE_GVFS = 12,
    FS_TYPE_AUFS = 13,
    FS_TYPE_NFS = 14,
    FS_TYPE_EXFAT = 18,
    FS_TYPE_EXT2 = 19, /* never produced: ext2 is reported as FS_TYPE_EXT3 */
    FS_TYPE_VBKPVFS = 20,
    FS_TYPE_COUNT = 21
} FS_TYPE;

/* Names of the FS_TYPE codes, indexed by code; unused codes have an empty name. */
extern const char gszFSTypeName[FS_TYPE_COUNT][32];

/* One mounted file system. Byte counts are f_bsize times the block counts of statfs. */
typedef struct {
    char szMountPath[256];             /* the caller's list item, at most 255 characters */
    char szDevice[256];                /* first column of the mount table, cut to 255 */
    unsigned long long ullFreeSize;    /* bytes available to unprivileged users */
    unsigned long long ullTotalSize;   /* size of the file system in bytes */
    int fsAccess;                      /* 1 read-write, 2 read-only */
    int fsType;                        /* FS_TYPE */
    unsigned long long ullFreeInodes;  /* statfs f_ffree */
    unsigned long long ullTotalInodes; /* statfs f_files */
} FS_INFO;

/* Records for the mount points of pList, read afresh from /proc/mounts: *rgpFSInfo gets an array
 * of pList->nItem slots (slot i for item i: a record or NULL; NULL array on failure) that the
 * caller frees with every record. The count of records made (an over-mounted point counts each
 * entry), or -1; records only 0x0200. */
int FSInfoGetAll(STR_LIST *pList, FS_INFO ***rgpFSInfo);

/* The record of one mount point through *ppFSInfo (set only when the call got that far, so
 * preset it to NULL). 0 and NULL when nothing describable is mounted there; -1 on failure. */
int FSInfoGet(const char *szMountPoint, FS_INFO **ppFSInfo);

/* Releases one record made by FSInfoGetAll or FSInfoGet; NULL is ignored. */
void FSInfoFree(FS_INFO *pInfo);

/* Bytes available to unprivileged users on the file system holding szPath; 0 for NULL, when
 * statfs fails and when the file system is full. Records nothing. */
unsigned long long QELTFSGetFsAvailSize(const char *szPath);

/* ---- Volume paths, mount-point listing and directory creation ---------------------------- */

/* Kinds of data volume, single bits (VOLUME_PATH_INFO.volType, VOLUME_ROOT_INFO.volType). */
typedef enum {
    VOLUME_TYPE_INTERNAL = 0x01, /* "/volume", also its snapshots */
    VOLUME_TYPE_X = 0x02,        /* "/volumeX" */
    VOLUME_TYPE_USB = 0x04,      /* "/volumeUSB" */
    VOLUME_TYPE_SATA = 0x08,     /* "/volumeSATA" */
    VOLUME_TYPE_GLUSTER = 0x40   /* "/volumeGluster" */
} VOLUME_TYPE;

typedef struct {
    int volNumber;
    int volType; /* VOLUME_TYPE */
} VOLUME_PATH_INFO;

typedef struct {
    char szRootPath[128];
    int volType; /* VOLUME_TYPE */
} VOLUME_ROOT_INFO;

/* Which mount points QELTFSPathEnum keeps: szPrefix NULL keeps every mount point; in
 * fsAccessMask bit 0 keeps read-write and bit 1 read-only mounts, 0 keeps all. */
typedef struct {
    const char *szPrefix;
    int fsAccessMask;
} FS_PATH_FILTER;

/* Kind and number of the volume that szPath lies on: 1 with *pInfo filled; 0 when it lies on
 * none (*pInfo untouched); -1 with the last error 0x0D00 for a missing argument. */
int QELTVolumePathParse(const char *szPath, VOLUME_PATH_INFO *pInfo);

/* Root of the volume, snapshot or disk share holding szPath: 0 with *pInfo filled; -1 when
 * there is none or it does not fit szRootPath (nothing written), or with 0x0D00 for a missing
 * argument. */
int QELTVolumePathRootGet(const char *szPath, VOLUME_ROOT_INFO *pInfo);

/* Appends the mount points of /proc/mounts that pass pFilter (NULL keeps all) to *ppList, in
 * the table's order. 0, or -1 (a failed append leaves the list short and records 0x0200). */
int QELTFSPathEnum(const FS_PATH_FILTER *pFilter, STR_LIST **ppList);

/* Makes every missing directory of szPath; uid, gid or mode (mode_t)-1 = not given, a given mode
 * is applied exactly. *ppEnd (if given) points into szPath at the end of the last or failing
 * component. 0, or -1 with the last error and errno (0x0800 EEXIST, 0xA100 ENOTDIR, 0x3C00
 * mkdir's errno, 0x0D00, 0x0200); the umask is restored on every way out. */
int QELTFSMkdirP(const char *szPath, char **ppEnd, int bReplace, uid_t uid, gid_t gid, mode_t mode);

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
/* Gives the boot lock back when this process took it (nothing otherwise, also in a forked
 * child of the holder); failures are only logged. */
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

/* One power-on time. */
typedef struct {
    uint8_t uMinute;   /* 0..59 */
    uint8_t uHour;     /* 0..23 */
    uint8_t uWeekdays; /* bit i (0..6): day i of the week, day 0 following day 6; bit 7 unused */
} AUTO_POWER_ON_TIME;

/* The automatic power-on schedule as the BIOS driver takes it. Callers give local times; the
 * driver receives an enabled schedule in UTC. */
typedef struct {
    int32_t nTime;   /* entries of rgTime in use, 0..100 */
    int32_t bEnable; /* 0: automatic power-on off */
    AUTO_POWER_ON_TIME rgTime[100];
} AUTO_POWER_ON;

/* One hardware command as the BIOS driver takes it. */
typedef struct {
    int32_t nCommand;
    int32_t cbData;   /* as the caller gave it */
    char szData[128]; /* the data up to its first NUL, at most 127 bytes; the rest NUL */
} HW_COMMAND;

enum { HW_CMD_SCHEDULE_ON = 0x5700, HW_CMD_SCHEDULE_OFF = 0x5701 };

#ifdef __cplusplus
/* The BIOS driver reads these records byte for byte. */
static_assert(sizeof(AUTO_POWER_ON_TIME) == 3, "a power-on time is 3 bytes");
static_assert(sizeof(AUTO_POWER_ON) == 308, "the schedule request carries 308 bytes");
static_assert(sizeof(HW_COMMAND) == 136, "the hardware-command request carries 136 bytes");
#endif

/* Opens "/dev/qeltbios" read-write: the descriptor, which the caller closes, or -1 with errno.
 * Logs nothing. */
int QELTExternalBiosOpen(void);
/* Sends one hardware command: to the BIOS driver, answering the request's own result (-1 when
 * the driver cannot be opened), or on "supportuart2" models as its characters on /dev/ttyS1
 * (pData not sent), answering 0 or -1 and logging why. 0 without sending anything when
 * cbData < 0; -1 when cbData != 0 and pData is NULL. Records nothing. */
int QELTExternalHwCommandSend(int nCommand, int cbData, const char *pData);
/* Sends the schedule to the BIOS driver, then HW_CMD_SCHEDULE_ON or HW_CMD_SCHEDULE_OFF through
 * QELTExternalHwCommandSend (its result ignored). An enabled schedule goes converted to UTC in
 * a copy, and is refused unsent when nTime is outside 0..100 or a used time is past 23:59; a
 * disabled one goes as given. 0, or -1; records 0x0D00 only for NULL. */
int QELTExternalAutoPowerOnHwSet(AUTO_POWER_ON *pAutoPowerOn);

/* ---- Service configuration store --------------------------------------------------------- */

/* A service's configuration is a JSON object (json-c's json_object) kept in up to three layers;
 * the documents these calls return are the caller's, released with json_object_put. */
struct json_object;

/* The layers of a service's configuration, each a file named after the service. */
typedef enum {
    SERVICECFG_TYPE_BASE = 0,     /* "/usr/qelt/etc/qeltservice.d/%s.cfg", validated */
    SERVICECFG_TYPE_OVERRIDE = 1, /* "/usr/qelt/etc/qeltservice.override/%s.cfg" */
    SERVICECFG_TYPE_RUNTIME = 2   /* "/run/qeltservice/service/%s.cfg" */
} SERVICECFG_TYPE;

/* The layer's file of szServ into szPath, cut to cbPath-1 characters: 0, or -1 with 0x0D00
 * (a bad type is not logged). */
int QELTServiceCfgConfigPathGet(int type, const char *szServ, char *szPath, int cbPath);
/* One layer, always a JSON object, or NULL. A missing or unparsable override or runtime file
 * reads as an empty object; one holding another JSON value is removed from the disk (NULL). A
 * base file must exist, be an object and pass QELTServiceCfgValidate (its code recorded). Nothing
 * is recorded for a missing base file or a non-object layer; 0x0D00 for a missing name or bad
 * type, 0x0100 for a path too long for the store (never read). */
struct json_object *QELTServiceCfgRootObjectGetByType(const char *szServ, int type);
/* Lays src's top-level members over dst's (each value shared, the replaced member last in
 * dst's order); nothing happens unless both are objects, nor when src is dst. */
void QELTServiceCfgRootObjectMerge(struct json_object *src, struct json_object *dst);
/* The base layer with the override's and then the runtime's top-level members laid over it, or
 * NULL when the base layer cannot be loaded. */
struct json_object *QELTServiceCfgRootObjectGet(const char *szServ);
/* Writes pObj to szPath in one step (a synced temporary file beside it renamed over it; no
 * temporary file is left), making the directory (0755, owner 0:0); the file gets mode 0644.
 * 0, or -1 with 0x0D00, QELTFSMkdirP's code, 0x0900, 0x0B00 or 0x2800, the file as it was; -1
 * with nothing recorded when only the final chmod failed (the new content is in place). */
int QELTServiceCfgRootObjectWrite(const char *szPath, struct json_object *pObj);
/* QELTServiceCfgRootObjectWrite to the layer's file of szServ; -1 with 0x0D00 for a missing
 * argument or bad type, 0x0100 for a path too long for the store. */
int QELTServiceCfgRootObjectSet(const char *szServ, struct json_object *pObj, int type);
/* Appends the full path of every valid "*.cfg" base file to *ppList in directory order and
 * moves each file that fails validation into "/usr/qelt/etc/qeltservice.d/error". 0, or -1 with
 * 0x0D00 (no list), 0x0900 (directory not listable) or 0x0200 (a failed append: the list is
 * not complete). */
int QELTServiceCfgEnum(STR_LIST **ppList);
/* 0 when szPath is a readable JSON document that passes the validation table; else -1 with
 * 0x0D00, 0x0700 (missing), 0x8100 (not readable) or 0x4000 (not JSON, or a rule failed). */
int QELTServiceCfgValidate(const char *szPath);

/* ---- Service queries and config-info lists ----------------------------------------------- */

/* The run state of a service from "auto_start" and "pause". */
typedef enum {
    SERVICE_RUNKEY_ENABLED = 1,
    SERVICE_RUNKEY_DISABLED = 2,
    SERVICE_RUNKEY_PAUSED = 3
} SERVICE_RUNKEY;

/* The config-info lists, each named by one bit (a combination names none). */
#define SERVICECFG_INFO_VOLUME 0x001   /* "volume" in "required_resource" */
#define SERVICECFG_INFO_SHARE 0x002    /* "share" in "required_resource" */
#define SERVICECFG_INFO_UPSTART 0x004  /* "upstart" in "init_job_map" */
#define SERVICECFG_INFO_SYSV 0x008     /* "sysv" in "init_job_map" */
#define SERVICECFG_INFO_REQUIRED 0x010 /* "required_qeltservice" */
#define SERVICECFG_INFO_CONFLICT 0x020 /* "conflict_qeltservice" */
#define SERVICECFG_INFO_FIREWALL 0x040 /* "firewall_section_map" */
#define SERVICECFG_INFO_CUSTOM 0x080   /* the top-level "custom", written to the runtime layer */
#define SERVICECFG_INFO_REQUEST 0x100  /* "request_service" */

/* A row of the config-info key table: the list's bit, its array's key, the object holding the
 * array (NULL: top level) and the SERVICECFG_TYPE layer a replaced list is written to. */
typedef struct {
    int32_t bit;
    const char *szKey;
    const char *szParent;
    int32_t layer;
} SERVICECFG_INFO_KEY;

/* Appends the names of the services with a valid base file to *ppList (QELTServiceCfgEnum, which
 * moves invalid base files aside). 0, or -1 with 0x0D00, the enumeration's code, or 0x0200 when an
 * append failed (the list is then not complete). */
int QELTServiceEnum(STR_LIST **ppList);
/* 1 when the merged "is_package" is exactly "yes", else 0. */
int QELTServiceIsPackage(const char *szService);
/* 1 when the run key reads as enabled or paused, else 0. */
int QELTServiceIsEnabled(const char *szService);
/* 0 with the SERVICE_RUNKEY through runKey; -1 with 0x0D00, 0x4000 for an unknown "auto_start"
 * or a non-string member, nothing recorded when "auto_start" is absent. */
int QELTServiceCfgServiceRunkeyGet(const char *szServ, int *runKey);
/* 1 with the merged top-level string member key copied into buf (cut to cb-1 characters); 0 when
 * it is absent or JSON null (buf untouched); -1 with 0x0D00, 0x4000 (not a string) or what the
 * merged view recorded. */
int QELTServiceCfgStringValueGet(const char *szServ, const char *key, char *buf, int cb);
/* The config-info key table, ended by a row of zeros; read-only. */
const SERVICECFG_INFO_KEY *QELTServiceCfgInfoTableGet(void);
/* Appends the strings of szServ's merged list named by bit that *ppList does not hold yet. 0 (not
 * a count), or -1 with 0x0D00, 0x4000 (view or its container not an object) or 0x0200 (a failed
 * append); what was appended before a failure stays. */
int QELTServiceCfgConfigInfoGet(const char *szServ, int bit, STR_LIST **ppList);
/* Replaces the list named by bit in its row's layer alone with pList's items (duplicates kept);
 * NULL or an empty list removes it. A parented list makes that layer's parent object (such as
 * "required_resource") replace the lower layers' whole parent object in the merged view, which
 * then no longer shows their other arrays under it. 0, or -1 with the layer file as it was:
 * 0x0D00 (no service, no such bit), 0x0200, or what the layer's loader or writer recorded. */
int QELTServiceCfgConfigInfoSet(const char *szServ, int bit, STR_LIST *pList);
/* Appends the strings of the array obj[key] that *ppList does not hold yet, in order (other
 * elements skipped): the list's item count afterwards, 0 when there is no such array, -1 with
 * 0x0D00 or 0x0200 (a failed append). */
int QELTServiceCfgListGetFromArray(struct json_object *obj, const char *key, STR_LIST **ppList);

#ifdef __cplusplus
}
#endif

#endif /* QELT_H */
