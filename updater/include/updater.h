/* The updater's functions and records, shared by the program and its tests. */
#ifndef UPDATER_H
#define UPDATER_H

#include <stddef.h>
#include <stdint.h>

#include "qelt.h"
#include "qlibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Entry, command line and side modes -------------------------------------------------- */

/* ---- Progress, message and update-log files ---------------------------------------------- */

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
int GetSysVersionInfo(const char *szRoot, SYS_VERSION_INFO *pInfo, int *pCode);
/* Fills *pInfo (cleared by the caller) from <szDir>/VERSION. 0 when complete and valid; -1 with
 * *pCode 9 ("unique" unreadable) or 7 (anything else). NULL arguments: -1, no code. */
int GetPatchVersionInfo(const char *szDir, PATCH_VERSION_INFO *pInfo, int *pCode);

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_H */
