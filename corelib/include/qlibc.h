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

/* Flag of QLIBCFileGetKeyValue: the last matching line decides instead of the first. */
#define QLIB_FILE_KEY_LAST 0x0001

/* Reads szKey's trimmed value: its length + 1 (copied with its terminator when cbValue is at
 * least that; szValue NULL with cbValue 0 only measures); 0 when absent or without value
 * (records KEY_NOT_FOUND); -1 with BAD_PARAMETERS, OPEN_FAILED, VALUE_TOO_LONG (szValue left
 * as it was), READ_FAILED or OUT_OF_MEMORY. */
int QLIBCFileGetKeyValue(const char *szFile, const char *szKey, char *szValue, int cbValue,
                         int flags);
/* Writes szKey's entry with szFormat (NULL: "%s=%s\n"; key then value): the first matching
 * line is replaced, later ones dropped, otherwise the entry is appended. 1 on success; -1 with
 * the file unchanged. Only a missing file is created directly; an existing file is rewritten
 * through "<file>.XXXXXX" keeping its owner, group and mode, then renamed over it. */
int QLIBCFileSetKeyValue(const char *szFile, const char *szKey, const char *szValue,
                         const char *szFormat);
/* 1 when szKey's value equals szExpected ignoring ASCII case; 0 when it differs or cannot be
 * read (a missing file, a value of 512 bytes or more); nDefault when the key is absent. */
int QLIBCFileCheckKeyValue(const char *szFile, const char *szKey, const char *szExpected,
                           int nDefault);
/* 1 when szLine is an entry whose trimmed key text is szKey, else 0. Writes a NUL into szLine
 * where its key text ends. */
int QLIBCFileLineKeyMatch(char *szLine, const char *szKey);
/* The next non-empty piece of *ppCursor cut at any of szDelims (the delimiter becomes NUL and
 * the cursor moves past it, or becomes NULL at the end), or NULL. Records nothing. */
char *QLIBCStringNextToken(char **ppCursor, const char *szDelims);
/* Trims space, tab, LF and CR from both ends, then one pair of surrounding double quotes, into
 * szDst (NULL or szSrc: in place). The trimmed length, or -1 (BAD_PARAMETERS) for a NULL szSrc
 * or a szDst inside szSrc after its first byte. */
int QLIBCStringTrimSpace(char *szSrc, char *szDst);

/* ---- Checksum lists and spot sums -------------------------------------------------------- */

/* ---- Patch system-file list -------------------------------------------------------------- */

/* Names (at most 63 characters, in directory order) of the regular files of szDir that are
 * neither archives, checksum list, signature nor boot-loader image, into 64-byte slots within
 * cbArray bytes. 0; -1 missing argument; -5 directory not opened (*pCount untouched on both);
 * -7 no room or a name too long for a slot (*pCount = names stored). Records nothing. */
int QLIBCSystemPatchFileGet(const char *szDir, char rgszPathInfo[][64], int cbArray, int *pCount);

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
