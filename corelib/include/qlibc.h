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
 * cbArray bytes. 0; -1 missing argument and -5 directory not opened (*pCount untouched on
 * both); -5 also when reading it fails midway; -7 no room or a name too long for a slot
 * (*pCount = names stored). Records nothing; failures are logged. */
int QLIBCSystemPatchFileGet(const char *szDir, char rgszPathInfo[][64], int cbArray, int *pCount);

/* ---- String list ------------------------------------------------------------------------- */

/* One malloc'd block: this header, nItem item pointers right after it, free space, and the
 * strings stored downward from the block's end. Every pointer into a list, the list included,
 * is valid only until the list next grows; functions that may grow it take its address. */
typedef struct STR_LIST {
    int32_t cbAlloc;   /* size of the whole block, at least 512 */
    int32_t nItem;     /* number of items; read it directly */
    int32_t cbFree;    /* bytes between the item array and pStrTop */
    int32_t nSortMode; /* QLIB_LIST_SORT_*; any other value behaves as unsorted */
    char *pStrTop;     /* lowest used string byte; the block's end while none is stored */
    char *pEmpty;      /* the block's last byte, always NUL: every gap item points here */
    /* char *rgszItem[nItem] follows */
} STR_LIST;

#define QLIB_LIST_SORT_NONE 0    /* the order in which items were placed */
#define QLIB_LIST_SORT_BYTES 1   /* ascending strcmp order */
#define QLIB_LIST_SORT_NOCASE 16 /* ascending QLIBCUnicodeUTF8StrCaseCmp order */

/* A new empty unsorted list of cbSize bytes, or 512 when cbSize is 512 or less. Free it with
 * QLIBCListFree. NULL with 0x0200. */
STR_LIST *QLIBCListAlloc(int cbSize);
/* Releases the list's block; NULL is ignored. */
void QLIBCListFree(STR_LIST *pList);
/* Empties the list in place (size and sort mode kept) and returns it; NULL for NULL, nothing
 * recorded. */
STR_LIST *QLIBCListClear(STR_LIST *pList);
/* The string of item nIndex inside the block ("" for a gap item); NULL with 0x0D00. */
char *QLIBCListGet(STR_LIST *pList, int nIndex);
/* Stores a copy of szItem at nIndex (at its sorted place in sorted modes; indexes past the end
 * are filled with gap items), growing *ppList as needed. The index used; -1 with 0x0D00, or
 * 0x0200 when the list cannot grow (*ppList then still names the valid, unchanged list). */
int QLIBCListInsert(STR_LIST **ppList, int nIndex, const char *szItem);
/* QLIBCListInsert at nItem, and at 0. */
int QLIBCListAppend(STR_LIST **ppList, const char *szItem);
int QLIBCListPrepend(STR_LIST **ppList, const char *szItem);
/* Index of an item equal to szItem (gap items never match), -1 when absent (nothing recorded);
 * -1 with 0x0D00 for NULL arguments or a list in QLIB_LIST_SORT_NOCASE. */
int QLIBCListFind(STR_LIST *pList, const char *szItem);
/* Takes item nIndex (first, last) out of the list; its string stays in the block until the
 * list grows or is cleared. NULL with 0x0D00. */
char *QLIBCListRemove(STR_LIST *pList, int nIndex);
char *QLIBCListRemoveFirst(STR_LIST *pList);
char *QLIBCListRemoveLast(STR_LIST *pList);
/* Joins the items with szSep into szBuf (cbBuf bytes, zeroed first); the joined length. -1 with
 * 0x0D00, or 0xBF00 with szBuf holding the items that fitted. */
int QLIBCListDump2Str(STR_LIST *pList, const char *szSep, char *szBuf, int cbBuf);
/* A new block of twice the size holding the same items, repacked; the old block is freed.
 * NULL with 0x0200, the old block untouched. */
STR_LIST *QLIBCListExpand(STR_LIST *pList);
/* Searches items nLow..nHigh (note the order) for szItem by strcmp, or by
 * QLIBCUnicodeUTF8StrCaseCmp when bNoCase; the index of an equal item or the complement of
 * the insertion point. */
int QLIBCListBinarySearch(STR_LIST *pList, int nHigh, int nLow, const char *szItem, int bNoCase);

/* ---- Platform capability flags and serial-line setup ------------------------------------- */

/* 1 when szKey of "/etc.defaults/qeltinfo.conf" (first match, at most 4 characters) is "yes"
 * in any case, else 0 (also for NULL or an unreadable file). Read on every call; records
 * nothing itself. */
int QLIBCConfDefaultKeyIsYes(const char *szKey);
/* The "usbkorvane" and "supportraid" answers of QLIBCConfDefaultKeyIsYes, read by the first
 * call only: that answer holds for the process. */
int QLIBCConfIsUsbkorvane(void);
int QLIBCConfSupportRaid(void);
/* 1 when "supportuart2" is exactly "yes" (case counts); read by the first call only. */
int QLIBCConfSupportUart2(void);
/* 1 on a dual-head model. Kept for the process and, between processes, by the markers
 * "/tmp/.dualhead" and "/tmp/.not.dualhead" (the first wins); without a marker it reads
 * "support_dual_head" and creates the marker that fits, except when the file cannot be read. */
int QLIBCConfSupportDualHead(void);
/* Sets the terminal fd to 9600 baud, 8 data bits, no parity, one stop bit, receiver on, modem
 * lines and flow control off, all local modes off. 0, also when fd is no terminal; -1 for a
 * negative fd. */
int QLIBCUartSetup(int fd);

/* ---- Fork with child actions and run-and-wait -------------------------------------------- */

/* ---- Pipe streams, interrupted-call wrappers and pid files ------------------------------- */

/* ---- Per-thread lock-file table ---------------------------------------------------------- */

/* ---- UTF-8 upper-casing and case-insensitive comparison ---------------------------------- */

#ifndef __cplusplus
#include <uchar.h>
#endif
struct UCollator;

/* Upper-cases UTF-8 szSrc (full mapping, root locale) into szDst when the result is shorter
 * than cbDst, else szDst becomes ""; cbDst 0 only measures. The result's byte length, also when
 * it did not fit; -1 with 0x0D00, 0x0200 or 0x8000 (ill-formed UTF-8). */
int QLIBCUnicodeUTF8StrUpper(const char *szSrc, char *szDst, int cbDst);
/* Upper-cases UTF-16 pSrc into the malloc'd buffer *ppDst of cchDst units, reallocating it
 * (stored through ppDst) when too small; the caller owns *ppDst on every return. The length in
 * units; -1 with 0x0D00, 0x0200 or 0x8000. */
int QLIBCUnicodeUTF16StrUpper(const char16_t *pSrc, char16_t **ppDst, int cchDst);
/* Collates the upper-cased forms of szA and szB with the root collator: -1, 0 or 1; -2 on any
 * failure (0x0D00, 0x0200, 0x8000, or 0x0900 from opening the collator). */
int QLIBCUnicodeUTF8StrCaseCmp(const char *szA, const char *szB);
/* The process-wide root collator, opened on first use and never closed; NULL with 0x0900, and
 * the next call tries again. */
struct UCollator *QLIBCUnicodeOpenCollator(void);

/* ---- Process credentials ----------------------------------------------------------------- */

/* ---- Sections, directory listing, line matching and file tests --------------------------- */

/* Flags of the listers and the line matcher (with QLIB_FILE_KEY_LAST of the same family). */
#define QLIB_FILE_MATCH_PREFIX 0x0002 /* the pattern starts the line (wins over SUFFIX) */
#define QLIB_FILE_MATCH_SUFFIX 0x0004 /* the pattern ends the line, before its last line feed */
#define QLIB_FILE_TYPE_DIR 0x0040     /* list directories */
#define QLIB_FILE_TYPE_REG 0x0080     /* list regular files (neither type bit: both) */
#define QLIB_FILE_MATCH_NOCASE 0x0400 /* compare upper-cased UTF-8 copies */

/* Appends the name of every section line ("[name]") of szFile to *ppList, which may grow. The
 * list's item count, earlier items included; -1 with 0x0D00, 0x0900, the list's own code, or
 * nothing recorded for a section line of 1024 bytes or more. */
int QLIBCFileEnumSection(const char *szFile, STR_LIST **ppList);
/* Appends the names (not paths) of szDir's directories and regular files (links followed),
 * filtered by the QLIB_FILE_TYPE_* bits and, unless szPattern is NULL, by QLIBCFileLineMatch
 * with the same flags. The list's item count; -1 with 0x0D00, 0x0900 or the list's own code. */
int QLIBCFileEnumDir(const char *szDir, const char *szPattern, STR_LIST **ppList, int flags);
/* 1 when szLine is no comment ('#' or ';' first) and holds szPattern as the QLIB_FILE_MATCH_*
 * flags ask (anywhere without PREFIX or SUFFIX); else 0, recording 0x0D00 or 0x0200 when the
 * question could not be asked. */
int QLIBCFileLineMatch(const char *szLine, const char *szPattern, int flags);
/* 1 when szLine starts with '[' and its last character other than white space, among its first
 * cbLine bytes, is a ']' after it; else 0. */
int QLIBCFileLineIsSection(const char *szLine, int cbLine);
/* 1 when szPath (links followed) is a regular file, else 0. Records nothing. */
int QLIBCFileExist(const char *szPath);
/* 0 when szPath is a regular file (left untouched) or was created empty; -1, logged, when it
 * cannot be created (nothing recorded; a symbolic link or a FIFO there is never opened), or
 * with 0x0D00 for NULL. */
int QLIBCFileTouch(const char *szPath);

#ifdef __cplusplus
}
#endif

#endif /* QLIBC_H */
