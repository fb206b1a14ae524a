/* The core library: last error, key=value files, string lists, processes, pipe streams,
 * checksum lists, platform flags, UTF-8 text, credentials and file tests.
 * C-compatible: every record has a fixed layout and no exception crosses these calls. */
#ifndef QLIBC_H
#define QLIBC_H

#include <stddef.h>
#include <stdio.h>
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

/* ---- Patch system-file list -------------------------------------------------------------- */

/* ---- String list ------------------------------------------------------------------------- */

/* ---- Platform capability flags and serial-line setup ------------------------------------- */

/* ---- Fork with child actions and run-and-wait -------------------------------------------- */

/* ---- Pipe streams, interrupted-call wrappers and pid files ------------------------------- */

/* read(2) and write(2), repeated while interrupted by a signal, three calls at most; a short
 * count is returned as it is. -1 with 0x0D00 for fd < 0, a NULL buffer or a count of 0.
 * errno is left as it was before the call, on every way out. Counts above INT_MAX are cut. */
int QLIBCProcRead(int fd, void *pBuf, size_t cb);
int QLIBCProcWrite(int fd, const void *pBuf, size_t cb);
/* fgets(3) with the same retry and errno rule; NULL with 0x0D00 for a NULL buffer or stream
 * or a size of 0 or less. Bytes an interrupted call took from the stream are lost. */
char *QLIBCProcFgets(char *szBuf, int cbBuf, FILE *fp);

/* ---- Per-thread lock-file table ---------------------------------------------------------- */

/* ---- UTF-8 upper-casing and case-insensitive comparison ---------------------------------- */

/* ---- Process credentials ----------------------------------------------------------------- */

/* ---- Sections, directory listing, line matching and file tests --------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* QLIBC_H */
