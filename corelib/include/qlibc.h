/* The core library: last error, key=value files, string lists, processes, pipe streams,
 * checksum lists, platform flags, UTF-8 text, credentials and file tests.
 * C-compatible: every record has a fixed layout and no exception crosses these calls. */
#ifndef QLIBC_H
#define QLIBC_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Last error -------------------------------------------------------------------------- */

/* Codes of the per-thread last error: 16-bit, low byte zero, printed as "0x%04X". */
#define QLIB_ERR_VALUE_TOO_LONG 0x0100
#define QLIB_ERR_OUT_OF_MEMORY 0x0200
#define QLIB_ERR_NOT_FOUND 0x0700
#define QLIB_ERR_EXISTS 0x0800
#define QLIB_ERR_OPEN_FAILED 0x0900
#define QLIB_ERR_READ_FAILED 0x0A00
#define QLIB_ERR_WRITE_FAILED 0x0B00
#define QLIB_ERR_BAD_PARAMETERS 0x0D00
#define QLIB_ERR_KEY_NOT_FOUND 0x2000
#define QLIB_ERR_SEEK_FAILED 0x2600
#define QLIB_ERR_STAT_FAILED 0x2700
#define QLIB_ERR_RENAME_FAILED 0x2800
#define QLIB_ERR_EXEC_FAILED 0x2A00
#define QLIB_ERR_EMPTY_PATH 0x3100
#define QLIB_ERR_BAD_OFFSET 0x3200
#define QLIB_ERR_CHECKSUM_MISMATCH 0x3800
#define QLIB_ERR_MKDIR_FAILED 0x3C00
#define QLIB_ERR_BAD_FORMAT 0x4000
#define QLIB_ERR_UNICODE_FAILED 0x8000
#define QLIB_ERR_SYSTEM_FAILED 0x8100
#define QLIB_ERR_FORK_FAILED 0x9700
#define QLIB_ERR_NOT_DIRECTORY 0xA100
#define QLIB_ERR_BUFFER_TOO_SMALL 0xBF00
#define QLIB_ERR_WAIT_FAILED 0xE300

/* The calling thread's last recorded failure. A thread starts with {0, NULL, 0}; only
 * QLIBCErrorSet writes it and a success never clears it. */
typedef struct {
    int32_t code;
    const char *file; /* the recording module's source name; the pointer is kept, not copied */
    int32_t line;
} LAST_ERROR;

/* Stores code, file and line in the calling thread's record. */
void QLIBCErrorSet(int code, const char *szFile, int line);
/* Read the calling thread's record; they never fail and change nothing. */
int QLIBCErrorGetCode(void);
const char *QLIBCErrorGetFile(void); /* NULL in a thread that never recorded a failure */
int QLIBCErrorGetLine(void);

/* Appends szText and "\n" to the file szPath (created when missing). 0 on success; -1 with
 * the last error 0x0D00 (missing argument), 0x0900 (open) or 0x0B00 (write, flush or close). */
int QLIBCErrorLogSet(const char *szPath, const char *szText);

/* ---- Key=value files and string trimming ------------------------------------------------- */

/* ---- Checksum lists and spot sums -------------------------------------------------------- */

/* CHECKSUM_LIST: the file "checksum.qelt" in the directory it describes. Data lines hold
 * "<crc> <size> <path> <offset code> <spot sum>"; an optional last line
 * "# Qeltcksum <sizes> <offset codes> <sums>" holds the wrapping 32-bit totals of the lines
 * above it. These functions return a QLIB_ERR_* code (0 on success) and record nothing. */

/* QLIBCChecksumVerifyList(szDir, 0); QLIB_ERR_EMPTY_PATH when szDir is NULL or empty. */
int QLIBCChecksumVerifyDir(const char *szDir);
/* 0 when every file listed in szDir's "checksum.qelt" matches its line, at least one line
 * passed and, when bTrailerRequired, a matching trailer ends the list. Rewrites the scratch
 * file "/tmp/cksum.tmp" per line, so verifications must not overlap. */
int QLIBCChecksumVerifyList(const char *szDir, int bTrailerRequired);
/* 0 when the first two fields of the first line of "/tmp/cksum.tmp" are szCrc and szSize;
 * QLIB_ERR_OPEN_FAILED when it cannot be opened, else QLIB_ERR_CHECKSUM_MISMATCH. */
int QLIBCChecksumCrcCompare(const char *szCrc, const char *szSize);
/* Spot sum of szPath at offset code *pOffset (negative: a random window). 0 with the window
 * start used in *pOffset, the byte sum in *pSum and the size in *pSize; else a code with the
 * outputs untouched. A writer records *pOffset + *pSize as the line's offset code. */
int QLIBCChecksumSampleGet(const char *szPath, int *pOffset, int *pSum, int *pSize);

/* ---- Patch system-file list -------------------------------------------------------------- */

/* ---- String list ------------------------------------------------------------------------- */

/* ---- Platform capability flags and serial-line setup ------------------------------------- */

/* ---- Fork with child actions and run-and-wait -------------------------------------------- */

/* ---- Pipe streams, interrupted-call wrappers and pid files ------------------------------- */

/* ---- Per-thread lock-file table ---------------------------------------------------------- */

/* ---- UTF-8 upper-casing and case-insensitive comparison ---------------------------------- */

/* ---- Process credentials ----------------------------------------------------------------- */

/* ---- Sections, directory listing, line matching and file tests --------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* QLIBC_H */
