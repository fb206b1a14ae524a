/* The updater's functions and records, shared by the program and its tests. */
#ifndef UPDATER_H
#define UPDATER_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "qelt.h"
#include "qlibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Entry, command line and side modes -------------------------------------------------- */

/* Process-wide settings: written by main while it starts (gbSupportEmmcBoot, gbNoInitrd), by
 * ApplyOptions from the parsed options and by EnterUpdaterDir (gszUpdaterDir); read-only
 * afterwards. Later steps read these, not the options. */
extern int32_t gbSupportEmmcBoot; /* 1 when the model boots from eMMC */
extern int32_t gbNoInitrd;        /* 1 in the installation environment (no /initrd) */
extern int32_t gbGroupUpdate;     /* -g */
extern char gszVolume[32];        /* the update's volume, default "/volume1" */
extern char gszUpdaterDir[256];   /* the unpacked patch, absolute once entered */
extern char gszLanguage[8];       /* language of the pre-check texts, default "enu" */
extern char gszArgv0[1024];       /* start path, copied by -p */

/* What the command line asked for. Texts are cut to their buffer less one. */
typedef struct {
    int32_t bGroupUpdate;   /* -g */
    int32_t bDecompress;    /* -x: always decompress the upgrade archive */
    int32_t bFinalPhaseS;   /* -s: end with phase 'S' instead of 'R' */
    int32_t bPreCheck;      /* -p */
    int32_t bMigrationCopy; /* -i: with -r, still make the System Migration copy */
    int32_t bSmallUpdate;   /* -r */
    int32_t bCheckOnDisk;   /* -d */
    int32_t bVerifyPatch;   /* -a */
    int32_t bHookPre;       /* -k pre */
    int32_t bHookPost;      /* -k post */
    char szVolume[32];      /* "/volume1" unless -v, -r, -d or -g (eMMC) set it; the last wins */
    char szLanguage[8];     /* "enu" unless -l gave a non-empty code */
    char szVerifyRoot[32];  /* -a */
    char szArgv0[1024];     /* argv[0] when -p was given */
    int32_t nRefusal;       /* UPDT_REFUSED_* after a refusal */
    char cRefused;          /* the option character getopt returned for the refusal */
} UPDATER_OPTIONS;

#define UPDT_OPTIONS_RUN 0     /* parsed: go on with the side modes or the full update */
#define UPDT_OPTIONS_HELP 1    /* -h came before any refusal */
#define UPDT_OPTIONS_REFUSED 2 /* an invalid option or argument; see nRefusal */

#define UPDT_REFUSED_OPTION 1 /* unknown option, missing argument, -f or -b */
#define UPDT_REFUSED_HOOK 2   /* -k with anything but "pre" or "post" */

/* Parses argv with getopt ("hgxspv:ir:d:a:f:b:k:l:", restarted from the first argument) into
 * *pOpts; -g sets the volume "/tmp" when bSupportEmmcBoot. Returns UPDT_OPTIONS_*; it does not
 * log, print or touch the process-wide settings. glibc permutes argv. */
int ParseOptions(int argc, char **argv, int32_t bSupportEmmcBoot, UPDATER_OPTIONS *pOpts)
    __attribute__((warn_unused_result));
/* Prints the banner and the seven usage lines of -h on stdout. */
void PrintUsage(void);
/* Logs a parsing refusal, writes the progress record 'A' -21 and returns -1, main's result. */
int RefuseOptions(const UPDATER_OPTIONS *pOpts) __attribute__((warn_unused_result));
/* Copies the parsed volume, language, -g and -p start path into the process-wide settings: the
 * one step between the options and the settings. */
void ApplyOptions(const UPDATER_OPTIONS *pOpts);

/* The start of every run: learns the platform answers (USB boot into *pbUsbBoot, eMMC boot into
 * gbSupportEmmcBoot) and logs the start lines to syslog and the update log. The default volume
 * and language are the options' (ParseOptions), set in the settings by ApplyOptions. */
void UpdaterStart(int32_t *pbUsbBoot);
/* Sets gbNoInitrd when /initrd is absent and then runs the NCQ script when it exists. */
void CheckInstallEnvironment(void);
/* Runs the side mode the options ask for, first match wins: 1 with main's result in *pnExit,
 * or 0 when the full update runs. */
int RunSideMode(const UPDATER_OPTIONS *pOpts, int *pnExit) __attribute__((warn_unused_result));

/* State of one full update, carried from the working directory to the failure tail. */
typedef struct {
    int32_t nCode;       /* exit code, 0 while all goes well */
    char cPhase;         /* UPDATE_PHASE reached */
    int32_t fdSavedDir;  /* the saved working directory, -1 until saved */
    int32_t bUsbBoot;    /* boot files on the boot-device partition */
    int32_t bNoRollBack; /* 1 until the flash update has ended or failed in a way that rolls back */
    fis_image_desc *pFisList; /* the FIS directory read at the flash step (malloc'd), or NULL */
    int32_t nFisList;
    UPDATER_OPTIONS opts; /* the command line; its texts are read from the settings once applied */
} UPDATE_RUN;

/* Where a run enters the failure tail; each entry runs its own steps and all that follow. */
#define UPDT_TAIL_ROLLBACK 0
#define UPDT_TAIL_REMOVE_BACKUPS 1
#define UPDT_TAIL_RELEASE 2
#define UPDT_TAIL_END 3

/* The updater directory of start path szArgv0: its part before the last '/', or "%s/upd@te" of
 * szVolume without '/'. 0, or -1 with errno ENAMETOOLONG when szArgv0 or the result does not
 * fit cbDir (nothing is cut, so no ancestor directory is ever named). */
int DeriveUpdaterDir(const char *szArgv0, const char *szVolume, char *szDir, size_t cbDir)
    __attribute__((warn_unused_result));
/* Saves the working directory in pRun->fdSavedDir and enters the updater directory of
 * szArgv0 (for a bare name, under gszVolume), leaving its absolute path in gszUpdaterDir; a
 * directory that anyone but root may change, or with anything in it that they may change, is
 * refused (code 3). Returns the tail entry to take when it fails (code 1 or 3 and phase 'A' in
 * *pRun), or -1 when the road may start. */
int EnterUpdaterDir(UPDATE_RUN *pRun, const char *szArgv0) __attribute__((warn_unused_result));
/* The full-update road; returns the tail entry it ends at, with code and phase in *pRun. */
int RunUpdateRoad(UPDATE_RUN *pRun) __attribute__((warn_unused_result));
/* The failure tail from entry nEntry (UPDT_TAIL_*); returns main's exit code. */
int RunFailureTail(UPDATE_RUN *pRun, int nEntry) __attribute__((warn_unused_result));

/* ---- Progress, message and update-log files ---------------------------------------------- */

/* Phase letters of the progress record (UPDATE_PHASE). */
typedef char UPDATE_PHASE;
#define UPDATE_PHASE_START 'A' /* until the flash driver's buffer is reserved */
#define UPDATE_PHASE_FLASH 'P'
#define UPDATE_PHASE_POST 'C'
#define UPDATE_PHASE_END 'R'
#define UPDATE_PHASE_END_S 'S' /* the end with -s */

/* Writes szText at offset 0 of szPath, in place without truncation, under an exclusive flock
 * tried without blocking (with bWait, 21 tries 337 us apart). The file is created when missing
 * and never opened through a symbolic link. 0 written; -1 not opened; -2 not locked; -3 the
 * write or flush failed. */
int WriteFileLocked(const char *szPath, const char *szText, int bWait)
    __attribute__((warn_unused_result));
/* Formats the progress record "%c:%d:      " with the value capped at 100 into szRecord;
 * returns snprintf's result. */
int FormatProgressRecord(UPDATE_PHASE cPhase, int nValue, char *szRecord, size_t cbRecord);
/* Writes the progress record to "/tmp/update.progress"; WriteFileLocked's result, which callers
 * ignore: a record that cannot be written changes nothing the run does. */
int SetUpdateProgress(UPDATE_PHASE cPhase, int nValue);
/* Writes szKey="szValue" (no line end) in place at the start of "/tmp/update.message";
 * WriteFileLocked's result. The road writes that file with QLIBCFileSetKeyValue instead. */
int SetUpdateMessage(const char *szKey, const char *szValue);
/* The update-log line "<local time %Y/%m/%d %H:%M:%S><TAB><szMsg>" (the time left empty when
 * localtime fails), malloc'd for the caller to free; NULL for a NULL message or no memory. */
char *FormatUpdateLogLine(time_t tNow, const char *szMsg) __attribute__((warn_unused_result));
/* Appends the line for szMsg and a line end to "/var/log/qeltupdate.log" and syncs it; never
 * follows a symbolic link there, and a line that cannot be written is lost silently. */
void WriteUpdateLog(const char *szMsg);

/* ---- Version records ---------------------------------------------------------------------- */

/* The installed system's version record. nVersionCode = major x 100 + (minor % 100). */
typedef struct {
    int32_t nMajorVersion;
    int32_t nMinorVersion;
    int32_t nVersionCode;
    int32_t nBuildNumber;
    int32_t nBuildPhase;
    char szProductVersion[33]; /* empty when absent */
    char szUnique[129];        /* the platform identity */
    char szOsName[9];          /* "ORW" when it cannot be read */
} SYS_VERSION_INFO;

/* A patch's version record; the sizes are the room its parts need unpacked, in KB. */
typedef struct {
    char szUnique[129];
    char szProductVersion[33];
    int32_t nMajorVersion;
    int32_t nMinorVersion;
    int32_t nBuildPhase;
    int32_t nBuildNumber;
    int32_t nVersionCode;
    int64_t llExtractSize;
    int64_t llPackageExtractSize;
    int64_t llIndexdbExtractSize;
    int64_t llQelthdpackImgExtractSize;
} PATCH_VERSION_INFO;

/* Fills *pInfo (cleared by the caller) from <szRoot>/etc.defaults/qeltinfo.conf and
 * <szRoot>/etc.defaults/VERSION. 0 when complete and valid; -1 with *pCode 8 ("unique"
 * unreadable) or 6 (anything else; an invalid record stays filled). NULL arguments: -1, no code. */
int GetSysVersionInfo(const char *szRoot, SYS_VERSION_INFO *pInfo, int *pCode)
    __attribute__((warn_unused_result));
/* Fills *pInfo (cleared by the caller) from <szDir>/VERSION. 0 when complete and valid; -1 with
 * *pCode 9 ("unique" unreadable) or 7 (anything else). NULL arguments: -1, no code. */
int GetPatchVersionInfo(const char *szDir, PATCH_VERSION_INFO *pInfo, int *pCode)
    __attribute__((warn_unused_result));

/* ---- Patch tables and the small command services ----------------------------------------- */

/* One entry of a patch table: a boot file or a flash partition. Nine 32-bit fields. */
typedef struct {
    const char *szPart;  /* boot file or flash partition (partitions compared without case) */
    const char *szFile;  /* image file in the updater directory */
    uint32_t start;      /* byte offset in the flash (flash engine) */
    uint32_t datalen;    /* bytes of data (boot files: st_blocks x 512) */
    uint32_t size;       /* partition size in bytes (flash engine) */
    int32_t balance;     /* spare erase blocks (flash engine) */
    int32_t delta;       /* erase blocks gained or given by the resize (flash engine) */
    int32_t fNeedUpdate; /* 1: written, backed up and restored by this update */
    int32_t fRequired;   /* 1: the patch must carry the image (boot files) */
} PATCH_INFO;

#define UPDT_PATCH_TABLE_MAX 32

/* The run's patch table and, on eMMC models, the eMMC boot-file table; entries after the count
 * are all zero. */
extern PATCH_INFO grgPatchInfo[UPDT_PATCH_TABLE_MAX];
extern int32_t gnPatchInfo;
extern PATCH_INFO grgEmmcPatchInfo[UPDT_PATCH_TABLE_MAX];
extern int32_t gnEmmcPatchInfo;

/* Runs szCmd with system(): 0 when it exited with status 0; -1 (logged) when it could not be
 * run, exited with another status or was ended by a signal; -1 silently for NULL. */
int UPDTExecute(const char *szCmd) __attribute__((warn_unused_result));
/* Unmounts szMountPoint ("/bin/umount -f" in the installation environment, "-R" otherwise):
 * the command's exit status (128 + the signal for one ended by a signal), 255 when it could not
 * be run or would not fit its 1024-byte command. Callers ignore it. */
int UPDTUmount(const char *szMountPoint);
/* Mounts szDevPath at "/tmpRoot" unless it is mounted there already: 0 when it is mounted now;
 * otherwise the failing command's exit status (non-zero; 128 + the signal for one ended by a
 * signal, 255 when it could not be run), logged. */
int UPDTMountRootPartition(const char *szDevPath) __attribute__((warn_unused_result));

/* ---- Boot-file patch ---------------------------------------------------------------------- */

/* The boot files of a boot partition mounted at "/tmp/bootmnt", in table order: "zImage",
 * "rd.gz" (installed from the patch's "rd.bin") and the optional "vendor". main copies it into
 * grgPatchInfo (boot-device models) or grgEmmcPatchInfo (eMMC models). */
extern const PATCH_INFO grgBootFilePatchInfo[3];

/* Plans each entry from the image files in the working directory: fNeedUpdate, and datalen as
 * st_blocks x 512 of the image (or of the installed file for an optional entry the patch does
 * not carry). 0; -1 when a required image is missing or a file cannot be examined. */
int QELTBootInitPatch(PATCH_INFO *rgPatchInfo, int nPatchInfo);
/* Copies the installed file of every entry to be updated into "<gszVolume>/qeltb@ckup", each
 * copy replacing the earlier backup of its name, which goes first. 0; -1 when the directory
 * cannot be made, an earlier backup cannot be removed or a required file cannot be copied (an
 * optional one then simply has no backup). */
int QELTBootBackupPatch(PATCH_INFO *rgPatchInfo, int nPatchInfo);
/* Installs the images of the entries to be updated on /tmp/bootmnt and, unless bSmallUpdate,
 * replaces its "checksum.qelt" by the lines of the patch's list that match the entries' names
 * (case-insensitive patterns). 0; -1 on a failed command; the version reader's code (6 to 9)
 * when the record of "/" or of gszUpdaterDir cannot be read. */
int QELTBootInstallPatch(PATCH_INFO *rgPatchInfo, int nPatchInfo, int bSmallUpdate);
/* Puts every updated entry's backup back on /tmp/bootmnt, or removes the file when there is no
 * backup; goes through all entries. 0, or -1 when any entry failed. */
int QELTBootRestorePatch(PATCH_INFO *rgPatchInfo, int nPatchInfo);
/* 0 when szDir matches the "checksum.qelt" inside it (no trailer needed); -1 otherwise. */
int QELTBootVerifyPatch(const char *szDir);

/* ---- Upgrade-path rule and patch analysis ----------------------------------------------- */

/* The upgrade-path rule for the installed record pSys (or, with bOnDisk, the record of the disk
 * mounted at /tmpRoot) and the patch pPatch: 0 allowed, the "Upgrade from version ..." line
 * written to the update log; -1 with *pCode 13 (a major below 2), 20 (an intermediate version
 * first; only with bNoInitrd 0, its text written as "extramsg") or 10 (the patch build is not
 * newer; equal passes with bNoInitrd or bOnDisk). NULL arguments: -1, no code. */
int CheckUpgradePath(const SYS_VERSION_INFO *pSys, const PATCH_VERSION_INFO *pPatch, int bNoInitrd,
                     int bOnDisk, int *pCode);
/* 1 when partition 3 of /dev/sda starts beyond sector 1333331 and llSectors is a system
 * partition size that an update enlarges (273042 or 530082), else 0. */
int IsSysPartitionResizeable(int64_t llSectors);
/* 1 when the system partition (/dev/md0 on RAID models, else /dev/sda1) holds llExtractSize
 * KB plus a margin of 10240 KB; 0 when it does not or its size cannot be learnt (logged). */
int CheckSysPartitionSize(int64_t llExtractSize);
/* Room for the package archive: 0 when no read-write internal volume under "/volume" is
 * mounted or one has more than twice llPackageExtractSize KB free (a negative size counts as
 * 0); else -1, with the "Insufficient capacity" text written as "extramsg" when
 * bWriteExtraMsg. -1 without the text when the volumes cannot be listed. szStep names the
 * step in the log lines. */
int CheckPackageSize(const char *szStep, int64_t llPackageExtractSize, int bWriteExtraMsg);
/* Clears *pPatch, fills it from gszUpdaterDir and tests it against this system (and, with
 * bNoInitrd, against the system on the disk, mounted at /tmpRoot and always unmounted again):
 * 0, or the first refusal's code 5, 6, 7, 8, 9, 10, 12, 13, 16 or 20. The caller keeps *pPatch
 * for the staging of the archives. */
int AnalyzePatch(int bNoInitrd, PATCH_VERSION_INFO *pPatch);
/* 1 when szFirst is the higher dotted version ("alpha" < "beta" < "rc" < 0 in a component), -1
 * when it is the lower, 0 when they are equal or either is NULL. Reads at most 31 characters
 * of each. */
int CompareVersionString(const char *szFirst, const char *szSecond);

/* ---- System Migration copy and archive staging -------------------------------------------- */

/* Copies the patch's system files (the working directory's) and their lines of its checksum
 * list to "/tmpRoot/.qelt/patch" on the root partition, which it mounts and unmounts. 0 when
 * copied; otherwise -1 (logged only), or 61 on a dual-head system, where it ends the update. */
int SystemMigrationCopy(void);
/* Stages gszUpdaterDir's hda1.tgz on gszVolume (decompressed when bDecompress or when the
 * volume has room for the patch's four extract sizes plus 10240 KB, else moved), writes its
 * one-line checksum list and moves packages, indexdb.txz and qelthdpack_img.txz beside it.
 * 0, or 26 after removing what was staged (a moved hda1.tgz goes back into the patch). */
int StageUpgradeArchives(const PATCH_VERSION_INFO *pPatch, int bDecompress);
/* Removes the staged archives and package directory from gszVolume (not its checksum.qelt). */
void RemoveUpgradeFiles(void);
/* The 'C' progress value while the tar grows: 0.7 x the percentage of llExtractSize KB reached,
 * kept within 0..100 (0 when no size is known). */
int StagingProgress(long long llTarBytes, long long llExtractSize);
/* 1 when the archive is decompressed: bForce, or a positive sum of extract sizes (KB) and a
 * volume (bStatfsOk) with more than the sum plus 10239 KB free. */
int ShouldDecompress(int bForce, long long llSumKB, int bStatfsOk, unsigned long long ullFreeKB);

/* ---- Reboot replacement and next power-on ------------------------------------------------ */

/* Waits up to five seconds for the control daemon of "/var/run/kelmd.pid" to end (then sends it
 * SIGKILL and waits three more) and schedules the BIOS to power the unit on again in a minute
 * or two: local time from the system clock, or from the BIOS clock without /initrd. 0 when the
 * driver took the schedule, else -1 (logged). */
int UPDTSetNextPowerOn(void);
/* Puts "updater" of the working directory in the place of /sbin/reboot, which becomes
 * /sbin/reboot.bak; with /initrd, /sbin/poweroff and /sbin/halt become copies of it. Refused
 * while /sbin/reboot.bak exists. Stops at the first failure, undoing nothing: -1 for a file
 * operation (logged), or the failed copy's exit status (128 + the signal for one ended by a
 * signal, 255 when no shell ran). 0 when done. */
int UPDTReplaceReboot(void);
/* Moves /sbin/reboot.bak back to /sbin/reboot; with /initrd, /sbin/poweroff and /sbin/halt
 * become symbolic links to it again. Stops at the first failure: -1 (logged; nothing changed
 * when there is no backup), or the failed link command's exit status. 0 when done. */
int UPDTRestoreReboot(void);
/* For a start by the name "reboot" (the part after the last '/'): schedules the next power-on
 * and, only when that worked, runs /sbin/poweroff; 0. 1 for any other name; -1 for NULL. */
int UPDTRunAsReboot(const char *szArgv0);

/* The next power-on from a clock reading: nMin + nOffset, one more from second 30 on, carried
 * once into the hour, and the hour wrapped at 24. */
void NextPowerOnTime(int nSec, int nMin, int nHour, int nOffset, int *pnMinute, int *pnHour);
/* Where scheduling the next power-on takes the time and its pauses from. */
typedef struct {
    time_t (*pfnTime)(time_t *);
    unsigned int (*pfnSleep)(unsigned int);
} REBOOT_CLOCK;
/* UPDTSetNextPowerOn on *pClock (NULL: time() and sleep(), as UPDTSetNextPowerOn), so that a
 * test can let the daemon's waits pass without taking them. */
int SetNextPowerOnWith(const REBOOT_CLOCK *pClock);

/* ---- Flash partition plan, flash patch and roll-back ------------------------------------- */

/* A flash partition's name and its device path. */
typedef struct {
    const char *szPart;
    const char *szDev;
} PARTITION_DEVICE;

#define UPDT_FLASH_PATCH_INFO_COUNT 6
#define UPDT_PARTITION_DEVICE_COUNT 7 /* six partitions and the closing pair of NULLs */

/* The templates main copies into grgPatchInfo (count 6) and grgPartitionDevice on flash models. */
extern const PATCH_INFO grgFlashPatchInfo[UPDT_FLASH_PATCH_INFO_COUNT];
extern const PARTITION_DEVICE grgFlashPartitionDevice[UPDT_PARTITION_DEVICE_COUNT];
/* The run's partition-to-device map, ended by a pair of NULLs; all NULL until main fills it. */
extern PARTITION_DEVICE grgPartitionDevice[UPDT_PARTITION_DEVICE_COUNT];
/* The FIS directory's device ("/dev/mtd5"), set by main on flash models; NULL before. */
extern const char *gszDevMtdPartition;
/* The erase block size of the FIS directory's device, set by UPDTInitPatchInfo. */
extern uint32_t gEraseBlockSize;
/* The flash patch's weighted progress; zero at the start of the run. */
extern uint64_t gllProgressTotal;
extern uint64_t gllProgressDone;
extern uint64_t gllEraseProgress;

/* Plans grgPatchInfo against the FIS directory rgEntry (kept unchanged by the caller for the
 * whole run): 0 when every entry is planned and the images fit in the flash; -1 (logged). */
int UPDTInitPatchInfo(const fis_image_desc *rgEntry, int nEntry);
/* The device path grgPartitionDevice holds for szPart (no regard to case; the table's own
 * string); NULL (logged) for NULL or an unknown name. */
const char *SzUPDTGetDeviceByName(const char *szPart);
/* Index of the first FIS record named szPart (no regard to case, names bounded to 16 bytes);
 * -1 (logged) when absent or an argument is NULL. */
int GetIdxByName(const char *szPart, const fis_image_desc *rgEntry, int nEntry);
/* 1 for the partitions never moved or resized ("vendor", "RedBoot Config", "FIS Directory"). */
int UPDTIsFixedPartition(const char *szPart);
/* The POSIX cksum CRC and byte count of the file szPath as decimal words in the 16-byte
 * buffers: 0; -1 (logged, buffers empty) when it cannot be opened or read to its end. */
int UPDTGetChecksum(const char *szPath, char szCrc[16], char szSize[16]);

/* Copies every FIS partition into <gszUpdaterDir>/b@ckup/mtd_<name>, after making that
 * directory anew; progress 'P' 30 + 5 per partition. 0, or -1 (logged). */
int UPDTBackupOldPartition(const fis_image_desc *rgEntry, int nEntry);
/* Moves erase blocks, one at a time, to the entries with a negative balance from the other
 * entries with the most spare blocks, then shifts starts and sizes: 0, or -1 (logged) when the
 * spare blocks do not suffice (the blocks moved so far stay moved) or a fixed partition falls
 * short (refused before any block moves). */
int ErrUPDTAdjustPartitionSize(PATCH_INFO *rgPatchInfo, int nPatchInfo);
/* Carries out the plan in grgPatchInfo: resizes where needed, then for each partition to
 * rewrite sets its range, erases, writes, reads back and updates its FIS entry, three tries per
 * partition; progress 'P' 60 to 100. 0, or -1 (logged). Nothing is touched when the plan cannot
 * be carried out (an image missing or of another length, ranges that overlap or leave the
 * flash). */
int UPDTDoPatch(const fis_image_desc *rgEntry, int nEntry);
/* Writes the first llNeeded bytes of szSrc to the existing szDst in pieces of at most cbChunk:
 * 0 when szSrc holds exactly llNeeded bytes; -1 (logged, silently for NULL, 0 length or 0
 * chunk). Nothing is read or written past llNeeded but one byte that tells a longer source. */
int UPDTCopyFile(const char *szSrc, const char *szDst, int64_t llNeeded, int cbChunk);
/* 0 when szDev starts with exactly the bytes of szSrc and szSrc has llNeeded bytes; -1. No
 * more of szSrc is read than llNeeded and one byte. */
int UPDTVerifyFile(const char *szSrc, const char *szDev, int64_t llNeeded, int cbChunk);
/* Restores every partition the plan marked for rewriting, and its FIS entry, from the backups
 * and the old FIS list rgEntry: 0; -1 (logged) at the first failure. A partition whose backup
 * is missing or not of its old size is left untouched. */
int UPDTRollBack(const fis_image_desc *rgEntry, int nEntry);

/* ---- Pre-check and upgrade hooks -------------------------------------------------------- */

/* A package the pre-check names when "/var/packages/<szDir>/enabled" is a regular file. */
typedef struct {
    const char *szDir;     /* package directory name; NULL ends a table */
    const char *szDisplay; /* name shown to the user */
} PRECHECK_PACKAGE;

/* Installed packages the new version is incompatible with, and those it no longer supports. */
extern const PRECHECK_PACKAGE gIncompatiblePackages[];
extern const PRECHECK_PACKAGE gNeverSupportPackages[];

/* What the user should know before an update, by the texts of gszLanguage beside gszArgv0: the
 * answer in "/tmp/customized_reason" ("can_continue", "reason"). 0 on a passive HA node or when
 * there is nothing to report; 62 when there is, or when the checks cannot be carried out (also
 * for a language code holding '/' or naming "." or "..", and for a program directory that
 * anyone but root may change, which is then not read). */
int UpdatePreCheck(void);
/* szText with its first "%s" replaced by szArg and each "%%" read as "%"; every other '%' is
 * copied as it stands, so a text from a file is never a format. Into szOut (cbOut bytes, cut
 * and terminated); the length of the whole result. */
size_t PreCheckFormatText(const char *szText, const char *szArg, char *szOut, size_t cbOut);

#define HOOK_TYPE_HARD 2

/* One row of a hook table; a NULL action ends the table. */
typedef struct {
    int32_t build;       /* 0: any installed build; else only while the installed build is at
                          * most this (compared unsigned) */
    int (*action)(void); /* 0 success, anything else its error */
    int32_t type;        /* HOOK_TYPE_HARD, or any other value for a soft hook */
} UPGRADE_HOOK;

/* The built-in pre-upgrade (bPre 1) or post-upgrade (0) hooks for the build in
 * "/etc.defaults/VERSION" (0 when it cannot be read): RunHookTable's result. */
int RunUpgradeHooks(int bPre);
/* Walks pTable for nInstalledBuild: pre-upgrade, the error of the first hard row that failed
 * (soft errors passed over) or 0; post-upgrade, every error logged and 0. */
int RunHookTable(const UPGRADE_HOOK *pTable, int bPre, int nInstalledBuild);
/* Runs one row unless the installed build is past it: 0 (success or skipped) or the action's
 * error; -1 for a NULL row. */
int ExecuteHook(const UPGRADE_HOOK *pHook, int nInstalledBuild);
/* Runs action in a child of its own (stdio on /dev/null) and waits for it: its exit status, in
 * which an error whose low byte is 0 reads as 1; 128 + the signal for a child a signal ended;
 * -1 when the child cannot be made or waited for, or for a NULL action. */
int RunHookAction(int (*action)(void));

/* ---- The full-update road and its tail ------------------------------------------------------ */

/* Seconds the boot-device partition stays unmounted between an install and its verification. */
extern unsigned gnBootRemountPause;
/* Mounts "/dev/sda4" at "/tmp/bootmnt" unless it is there already; failures are logged. 1 when
 * a file system is mounted at /tmp/bootmnt afterwards, else 0. */
int UPDTMountEmmcBoot(void);

/* ---- Second flash engine: one MTD device the kernel divides into eight partitions ---------- */

/* Entry j of the patch table stands for /dev/mtd<j>; the flash is 967 units of 16384 bytes. */
#define UPDT_MSYS_UNIT_SIZE 16384
#define UPDT_MSYS_FLASH_UNITS 967
#define UPDT_MSYS_PARTITION_COUNT 8

/* The partition table the kernel reports: bytes, in device order. */
typedef struct {
    struct {
        uint32_t size;
        uint32_t datalen;
    } rg[UPDT_MSYS_PARTITION_COUNT];
} MSYS_PARTITION_INFO;
/* The partition sizes the kernel is given, in units, in device order. */
typedef uint32_t MSYS_PARTITION_UNITS[UPDT_MSYS_PARTITION_COUNT];

/* Fills eight records from the kernel's table: the patch table's first eight names, size,
 * data_length and flash_base (the sum of the sizes before); other bytes stay as they were. 8, or
 * -1 (logged), before /dev/mtd0 is opened when the patch table has fewer than eight entries or
 * one of its first eight names is NULL or longer than 15 characters. */
int UPDTMSysGetPartitionInfo(fis_image_desc *rgEntry);
/* Sets gEraseBlockSize to 16384 and plans grgPatchInfo on the records rgEntry (at least
 * gnPatchInfo of them): 0, or -1 (logged) when the images take more than 967 units. */
int UPDTMSysInitPatchInfo(fis_image_desc *rgEntry, int nEntry);
/* Formats the flash into 967 units and divides it into eight partitions of rgUnits units: 0, or
 * -1 (logged); nUnits must be 8. */
int UPDTMSysFormat(const uint32_t *rgUnits, int nUnits);
/* Carries out the plan: re-partitions when some balance is negative (setting *pbRepartitioned
 * to 1 just before the format), then writes with dd every partition that needs it, or every
 * one while *pbRepartitioned is not 0, from its image or else its backup; progress 'P' 65 + 5
 * per entry. 0, or -1 (logged). A re-partition changes nothing unless every partition has its
 * image or backup and every command fits; a backup larger than its shrunk partition is copied
 * only as far as the partition reaches. */
int UPDTMSysDoPatch(fis_image_desc *rgEntry, int nEntry, int *pbRepartitioned);
/* Restores every partition from its backup, after formatting to the sizes of the records
 * rgEntry read before the patch when bRepartitioned is 1 (only once every backup is found);
 * progress 'P' 65 + 5 x j. 0, or -1 (logged) at the first failure. */
int UPDTMSysRollBack(fis_image_desc *rgEntry, int nEntry, int bRepartitioned);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_H */
