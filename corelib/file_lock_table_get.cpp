// The per-thread table of the system's lock files, so that no child keeps a lock file of the
// thread that forked it open.
#include <cerrno>
#include <cstdlib>
#include <pthread.h>
#include <syslog.h>

#include "kit.hpp"
#include "qlibc_internal.hpp"

namespace {

// Every bit must be nonzero: QLIBCFileLockTableCloseAll walks a thread's table until it reaches
// the row whose bit is 0.
struct LockFile {
    const char *szPath;
    uint32_t bit;
};

// Row order and bits are fixed; the bits are deliberately not in row order.
constexpr LockFile kLockFiles[QLIBC_LOCK_FILE_COUNT] = {
    {"/run/qeltsdk/lock/lock_qeltinfo", 0x800},
    {"/run/qeltsdk/lock/lock_pw", 0x10},
    {"/run/qeltsdk/lock/lock_gr", 0x20},
    {"/run/qeltsdk/lock/lock_rc", 0x80},
    {"/run/qeltsdk/lock/lock_host", 0x100},
    {"/run/qeltsdk/lock/lock_smb", 0x40},
    {"/run/qeltsdk/lock/lock_exports", 0x200},
    {"/run/qeltsdk/lock/lock_nw", 0x400},
    {"/run/qeltsdk/lock/lock_apple", 0x1000},
    {"/run/qeltsdk/lock/lock_snmp", 0x2000},
    {"/run/qeltsdk/lock/lock_win", 0x4000},
    {"/run/qeltsdk/lock/lock_tapebkp", 0x8000},
    {"/run/qeltsdk/lock/lock_connect", 0x10000},
    {"/run/qeltsdk/lock/lock_usbidmap", 0x20000},
    {"/run/qeltsdk/lock/lock_duseruid", 0x40000},
    {"/run/qeltsdk/lock/lock_dusergid", 0x80000},
    {"/run/qeltsdk/lock/lock_fstab", 0x100000},
    {"/run/qeltsdk/lock/lock_hotswap", 0x200000},
    {"/run/qeltsdk/lock/lock_space", 0x400000},
    {"/run/qeltsdk/lock/lock_ttys1", 0x800000},
    {"/run/qeltsdk/lock/lock_srvmgr", 0x1000000},
    {"/run/qeltsdk/lock/lock_qeltmount", 0x2000000},
    {"/run/qeltsdk/lock/lock_lunbkptask", 0x4000000},
    {"/run/qeltsdk/lock/lock_lunbkp_env", 0x8000000},
    {"/run/qeltsdk/lock/lock_pkg", 0x10000000},
    {"/run/qeltsdk/lock/lock_ftp_currlog", 0x20000000},
    {"/run/qeltsdk/lock/lock_sshd_refernce", 0x40000000},
    {"/run/qeltsdk/lock/lock_sftp_currlog", 0x80000000},
};

// The key is valid only once gbKeyCreated is set: an uncreated key of 0 may well be another
// library's key, whose data must never be taken for a table.
pthread_once_t gKeyOnce = PTHREAD_ONCE_INIT;
pthread_key_t gKey;
bool gbKeyCreated = false;

void CreateKey()
{
    // The destructor runs at exit for any thread whose table is still set, so each thread's table
    // is freed with it.
    int rc = pthread_key_create(&gKey, QLIBCFileLockTableFree);
    if (rc != 0) {
        // pthread calls return their error instead of setting errno; it is copied into errno so
        // that %m prints it.
        errno = rc;
        syslog(LOG_ERR, "%s:%d Failed to create key (%m)", __FILE__, __LINE__);
        return;
    }
    gbKeyCreated = true;
}

pthread_once_t gHandlerOnce = PTHREAD_ONCE_INIT;

void RegisterForkHandler()
{
    // This is only a child handler: the child process runs it after fork, in the thread that
    // forked.
    int rc = pthread_atfork(nullptr, nullptr, QLIBCFileLockTableAtforkChild);
    if (rc != 0) {
        errno = rc;
        syslog(LOG_ERR, "%s:%d Failed to register fork handler (%m)", __FILE__, __LINE__);
    }
}

// Creates the key and registers the fork handler at load time; both steps are once-only, so later
// Init calls change nothing.
[[gnu::constructor]] void InitAtLoad()
{
    QLIBCFileLockTableInit();
}

// A failure only sets result to -1 and never resets it, so one failed fclose among many still
// shows in the caller's result.
void CloseRow(FILE_LOCK_ENTRY &row, int &result)
{
    if (row.fp) {
        if (fclose(row.fp) == EOF)
            result = -1;
        row.fp = nullptr; // closed even when fclose failed: the stream is gone either way
    }
}

} // namespace

extern "C" void QLIBCFileLockTableInit(void)
{
    pthread_once(&gKeyOnce, CreateKey);
    pthread_once(&gHandlerOnce, RegisterForkHandler);
}

extern "C" FILE_LOCK_ENTRY *QLIBCFileLockTableGet(void)
{
    // The once is run again here so a lookup never relies on Init or the constructor having
    // created the key first.
    pthread_once(&gKeyOnce, CreateKey);
    if (!gbKeyCreated) {
        errno = EINVAL;
        syslog(LOG_ERR, "%s:%d Failed to set thread specific data (%m)", __FILE__, __LINE__);
        QLIB_RECORD(QLIB_ERR_EXEC_FAILED);
        return nullptr;
    }
    if (void *p = pthread_getspecific(gKey))
        return static_cast<FILE_LOCK_ENTRY *>(p);
    // One row beyond the fixed table ends it; calloc leaves every stream null and every state 0
    // until the rows are filled.
    auto *table =
        static_cast<FILE_LOCK_ENTRY *>(calloc(QLIBC_LOCK_FILE_COUNT + 1, sizeof(FILE_LOCK_ENTRY)));
    if (!table) {
        syslog(LOG_ERR, "%s:%d Failed to create lock table (%m)", __FILE__, __LINE__);
        QLIB_RECORD(QLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    for (int i = 0; i < QLIBC_LOCK_FILE_COUNT; ++i) {
        table[i].szPath = kLockFiles[i].szPath;
        table[i].bit = kLockFiles[i].bit;
    }
    table[QLIBC_LOCK_FILE_COUNT].szPath = "";
    table[QLIBC_LOCK_FILE_COUNT].bit = 0;
    int rc = pthread_setspecific(gKey, table);
    if (rc != 0) {
        errno = rc;
        syslog(LOG_ERR, "%s:%d Failed to set thread specific data (%m)", __FILE__, __LINE__);
        QLIB_RECORD(rc == ENOMEM ? QLIB_ERR_OUT_OF_MEMORY : QLIB_ERR_EXEC_FAILED);
        // A table that was never set under the key would never reach the thread-exit destructor,
        // so it is freed here.
        QLIBCFileLockTableFree(table);
        return nullptr;
    }
    return table;
}

extern "C" int QLIBCFileLockTableCloseAll(void)
{
    FILE_LOCK_ENTRY *table = QLIBCFileLockTableGet();
    if (!table)
        return -1;
    int result = 0;
    for (FILE_LOCK_ENTRY *row = table; row->bit != 0; ++row) {
        // Only nState1 is cleared here; nState2 keeps its value, unlike in the fork child.
        row->nState1 = 0;
        CloseRow(*row, result);
    }
    // The result is -1 if any fclose failed; every open stream was still closed.
    return result;
}

extern "C" void QLIBCFileLockTableAtforkChild(void)
{
    // Without a key no thread can have a table, so the child has nothing to close.
    if (!gbKeyCreated)
        return;
    auto *table = static_cast<FILE_LOCK_ENTRY *>(pthread_getspecific(gKey));
    if (!table)
        return;
    int ignored = 0;
    // Both states are reset as well as the streams closed, so the child's copy of the table starts
    // with no open stream and zero states.
    for (int i = 0; i < QLIBC_LOCK_FILE_COUNT; ++i) {
        CloseRow(table[i], ignored);
        table[i].nState1 = 0;
        table[i].nState2 = 0;
    }
}

extern "C" void QLIBCFileLockTableFree(void *pTable)
{
    if (!pTable)
        return;
    auto *table = static_cast<FILE_LOCK_ENTRY *>(pTable);
    int ignored = 0;
    for (int i = 0; i < QLIBC_LOCK_FILE_COUNT; ++i)
        CloseRow(table[i], ignored);
    free(table);
}
