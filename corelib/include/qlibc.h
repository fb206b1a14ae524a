/* The core library: last error, key=value files, string lists, processes, pipe streams,
 * checksum lists, platform flags, UTF-8 text, credentials and file tests.
 * C-compatible: every record has a fixed layout and no exception crosses these calls. */
#ifndef QLIBC_H
#define QLIBC_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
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

/* Child actions of QLIBCProcForkWithFlags and QLIBCProcExecl (a bit set). */
#define PROC_FORK_NULL_STDIO 0x01         /* descriptors 0, 1 and 2 on /dev/null */
#define PROC_FORK_CLOSE_LOCKS 0x02        /* close the thread's lock files */
#define PROC_FORK_CLOSE_FDS 0x04          /* close descriptors from 3 up (and the lock files) */
#define PROC_FORK_CLEAN_ENV 0x08          /* empty environment but for PATH */
#define PROC_FORK_CHDIR_ROOT 0x10         /* working directory "/" */
#define PROC_FORK_SETSID 0x20             /* a new session */
#define PROC_FORK_DAEMON 0x40             /* fork again; the grandchild goes on */
#define PROC_FORK_RESET_PRIORITY 0x80     /* nice value 0 */
#define PROC_FORK_OWNER_CREDENTIALS 0x100 /* run-and-wait only: run as the program's owner */

/* fork with the flags' actions done in the child, which gets 0 (with PROC_FORK_DAEMON only the
 * grandchild returns). The parent gets the pid; with PROC_FORK_DAEMON 1, or -1 when the
 * intermediate child failed. -1 with 0x9700 when fork fails. Output buffers are flushed. */
int QLIBCProcForkWithFlags(int flags);
/* Runs szPath with { szPath, the arguments up to the first NULL } in a child prepared by flags
 * and waits for it: its exit status 0-255 (255 also when it could not be executed, with nothing
 * recorded); 0 when it was reaped elsewhere; -1 with 0x2A00 when it could not be started or
 * waited for, was ended by a signal, szPath is NULL or flags hold PROC_FORK_DAEMON. The
 * sentinel check wants a NULL among the variable arguments: with none, pass NULL, NULL. */
int QLIBCProcExecl(const char *szPath, int flags, const char *szArg, ...) __attribute__((sentinel));
/* QLIBCProcExecl with flags 0xBB and up to four arguments; the first NULL ends them. */
int QLIBCProcExec(const char *szPath, const char *szArg1, const char *szArg2, const char *szArg3,
                  const char *szArg4);
/* fork without flushing; the child's descriptors 0, 1 and 2 are on /dev/null. -1 when fork
 * fails (logged, nothing recorded). Children end with _exit. */
pid_t QLIBCProcFork(void);
/* 1 when the process exists (also when it belongs to another user), else 0; 0 for pid <= 0. */
int QLIBCProcIsAlive(pid_t pid);

/* ---- Pipe streams, interrupted-call wrappers and pid files ------------------------------- */

/* Starts szPath (no shell) with the NULL-ended vector rgszArgv and returns a stream on a pipe
 * to it. szMode: exactly one of r (read its descriptor 1) or w (write its descriptor 0); with r,
 * B adds its descriptor 2 and E takes descriptor 2 alone (the later of them decides); e keeps
 * close-on-exec on the caller's end; p runs it as the file's owner. Its other standard
 * descriptors are on /dev/null. A child that cannot run the program exits with 127. NULL with
 * 0x0D00 (arguments, mode), 0x8100 (pipe), 0x0200, 0x9700 (fork) or 0x0900 (fdopen). */
FILE *QLIBCProcPopenArgv(const char *szPath, const char *szMode, char *const rgszArgv[]);
/* The same with the vector { szPath, the arguments up to the first NULL } (with none, pass
 * NULL, NULL: the sentinel check wants a NULL among the variable arguments). */
FILE *QLIBCProcPopen(const char *szPath, const char *szMode, const char *szArg, ...)
    __attribute__((sentinel));
/* Closes a stream of QLIBCProcPopen* and waits for its child: its raw wait status (0 only for
 * exit status 0; 0 as well when it was reaped elsewhere). -1 with 0x0D00 for NULL, 0xE300 for
 * a stream not opened here (left open) or a failed wait. */
int QLIBCProcPclose(FILE *fp);
/* The spin lock of the stream list; a fork child handler releases it in every child. */
void QLIBCProcPopenListLock(void);
void QLIBCProcPopenListUnlock(void);
/* Registers that handler once; runs before main, and again harmlessly from any caller. */
void QLIBCProcPopenInit(void);
/* The number on the first line of a pid file, as "%u" reads it, as an int (2147483648 and up
 * come back negative); 0 when there is no number; -1 for a NULL path, a file that cannot be
 * opened, a number beyond 32 bits or one below -2147483648. Nothing recorded. */
int QLIBCProcReadPidFile(const char *szPath);

/* read(2) and write(2), repeated while interrupted by a signal, three calls at most; a short
 * count is returned as it is. -1 with 0x0D00 for fd < 0, a NULL buffer or a count of 0.
 * errno is left as it was before the call, on every way out. Counts above INT_MAX are cut. */
int QLIBCProcRead(int fd, void *pBuf, size_t cb);
int QLIBCProcWrite(int fd, const void *pBuf, size_t cb);
/* fgets(3) with the same retry and errno rule; NULL with 0x0D00 for a NULL buffer or stream
 * or a size of 0 or less. Bytes an interrupted call took from the stream are lost. */
char *QLIBCProcFgets(char *szBuf, int cbBuf, FILE *fp);

/* ---- Per-thread lock-file table ---------------------------------------------------------- */

/* One row of a thread's lock-file table. The two state words are 0 whenever the file is
 * closed; nothing in this system sets them. */
typedef struct {
    FILE *fp;           /* the open lock file, NULL while closed */
    const char *szPath; /* "/run/qeltsdk/lock/...", a constant string; "" in the terminator */
    uint32_t bit;       /* the row's own bit; 0 in the terminator */
    int32_t nState1;
    int32_t nState2;
} FILE_LOCK_ENTRY;

/* The table holds the 28 lock files, then a terminator row (29 rows). */
#define QLIBC_LOCK_FILE_COUNT 28

/* The calling thread's table (row 0), created on first use with every file closed. NULL with
 * 0x0200 (no memory) or 0x2A00 (the thread's slot cannot be had). */
FILE_LOCK_ENTRY *QLIBCFileLockTableGet(void);
/* Closes every open lock file of the calling thread, making its table when it has none. 0, or
 * -1 when there is no table or a close failed (the row is marked closed all the same). */
int QLIBCFileLockTableCloseAll(void);
/* Fork child handler: closes the forking thread's lock files; makes no table. */
void QLIBCFileLockTableAtforkChild(void);
/* Thread-exit destructor: closes the table's files and frees it; NULL does nothing. */
void QLIBCFileLockTableFree(void *pTable);
/* Creates the thread key and registers the fork handler; runs before main. */
void QLIBCFileLockTableInit(void);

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

#include <pwd.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

/* Credential switches for a child before it runs a program. Each returns 1 on success and 0 on
 * failure, records nothing and logs failures to syslog (LOG_AUTH|LOG_ERR, "ERROR: ..."). An
 * effective-only switch keeps 0 as real and saved user, so a reset can return to root; a full
 * switch sets real, effective and saved IDs and cannot be undone. */
/* initgroups(szUser, gid). */
int InitSupplementaryGroups(const char *szUser, gid_t gid);
/* Effective group, then effective user; no message. */
int SetEffectiveCredentials(uid_t uid, gid_t gid);
/* 1 when gid is 1 (such files are run with effective IDs only), else 0. */
int ShouldSwitchEffectiveOnly(uid_t uid, gid_t gid);
/* Supplementary groups, then group, then user of the record. Nothing is undone on failure. */
int ApplyCredentials(struct passwd pw, bool bEffectiveOnly);
/* The same for the named user; a NULL or unknown name gives 0. */
int ApplyCredentialsByName(const char *szUser, bool bEffectiveOnly);
/* The owner of szPath (of the link itself unless bFollowLinks), effective-only when the file's
 * group is 1. */
int ApplyCredentialsByExecutable(const char *szPath, bool bFollowLinks);
/* Effective IDs back to 0 first (refused after a full switch), then the matching Apply. */
int ResetCredentials(struct passwd pw, bool bEffectiveOnly);
int ResetCredentialsByName(const char *szUser, bool bEffectiveOnly);
int ResetCredentialsByExecutable(const char *szPath, bool bFollowLinks);

#ifdef __cplusplus
} /* extern "C" */
#include <string>
/* The same operations for a string object; they behave as the character-pointer forms. */
int ApplyCredentialsByName(const std::string &strUser, bool bEffectiveOnly);
int ApplyCredentialsByExecutable(const std::string &strPath, bool bFollowLinks);
int ResetCredentialsByName(const std::string &strUser, bool bEffectiveOnly);
int ResetCredentialsByExecutable(const std::string &strPath, bool bFollowLinks);
extern "C" {
#endif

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
