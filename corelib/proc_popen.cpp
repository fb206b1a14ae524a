// Pipe streams to programs started without a shell, with the process-wide list of open streams
// that tells each new child which descriptors to close and the close which child to wait for.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "children_waitable.hpp"
#include "kit.hpp"
#include "qlibc_internal.hpp"

namespace {

struct POPEN_NODE {
    FILE *fp;
    pid_t pid;
    POPEN_NODE *pNext;
};

// Zero at load, before any constructor runs, so the lock works from the first call on.
struct {
    std::atomic<int32_t> lock;
    POPEN_NODE *pHead;
} gList{};

pthread_once_t gInitOnce = PTHREAD_ONCE_INIT;

void RegisterForkHandler()
{
    (void)pthread_atfork(nullptr, nullptr, QLIBCProcPopenListUnlock);
}

// The fork handler must be in place before any thread can hold the lock while another forks.
[[gnu::constructor]] void InitAtLoad()
{
    QLIBCProcPopenInit();
}

struct Mode {
    bool bRead = false;
    bool bWrite = false;
    char chStderr = 0; // 'B' or 'E', whichever came last; 0 for neither
    bool bKeepCloexec = false;
    bool bOwner = false;
};

bool ParseMode(const char *szMode, Mode &mode)
{
    for (const char *p = szMode; *p; ++p) {
        switch (*p) {
        case 'r':
            mode.bRead = true;
            break;
        case 'w':
            mode.bWrite = true;
            break;
        case 'B':
        case 'E':
            mode.chStderr = *p;
            break;
        case 'e':
            mode.bKeepCloexec = true;
            break;
        case 'p':
            mode.bOwner = true;
            break;
        default:
            return false;
        }
    }
    return mode.bRead != mode.bWrite;
}

void ClearCloexec(int fd)
{
    if (fcntl(fd, F_SETFD, 0) != 0)
        syslog(LOG_ERR, "%s:%d fcntl failed, %m", __FILE__, __LINE__);
}

// A pipe end that already is the wanted descriptor only loses close-on-exec.
void PlaceOn(int fd, int target)
{
    if (fd == target)
        ClearCloexec(fd);
    else
        dup2(fd, target);
}

[[noreturn]] void RunChild(const char *szPath, char *const rgszArgv[], const Mode &mode,
                           int childEnd)
{
    if (mode.bRead) {
        if (mode.chStderr != 'E')
            PlaceOn(childEnd, 1);
        if (mode.chStderr)
            PlaceOn(childEnd, 2);
    } else {
        PlaceOn(childEnd, 0);
    }
    int nul = open("/dev/null", O_RDWR);
    if (nul >= 0) {
        if (mode.bWrite) {
            dup2(nul, 1);
            dup2(nul, 2);
        } else {
            dup2(nul, 0);
            if (mode.chStderr == 'E')
                dup2(nul, 1);
            if (!mode.chStderr)
                dup2(nul, 2);
        }
        if (nul > 2)
            close(nul);
    }
    // No child may hold another stream's end: a writer's reader would never see end of file.
    // The child has one thread, so its copy of the list is walked without the lock.
    for (POPEN_NODE *p = gList.pHead; p; p = p->pNext) {
        int fd = fileno(p->fp);
        if (fd > 2)
            close(fd);
    }
    qlibc::ChildrenWaitable::RestoreInChild();
    if (!mode.bOwner || ApplyCredentialsByExecutable(szPath, true))
        execv(szPath, rgszArgv);
    _exit(127);
}

} // namespace

extern "C" void QLIBCProcPopenInit(void)
{
    pthread_once(&gInitOnce, RegisterForkHandler);
}

extern "C" void QLIBCProcPopenListLock(void)
{
    unsigned spins = 0;
    for (;;) {
        int32_t old = gList.lock.exchange(1);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (old == 0)
            return;
        if (++spins == 65536) {
            sched_yield();
            spins = 0;
        }
    }
}

extern "C" void QLIBCProcPopenListUnlock(void)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    gList.lock.store(0, std::memory_order_relaxed);
}

extern "C" FILE *QLIBCProcPopenArgv(const char *szPath, const char *szMode, char *const rgszArgv[])
{
    Mode mode;
    if (!szPath || !szMode || !rgszArgv || !ParseMode(szMode, mode)) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    QLIBCProcPopenInit();
    // Both ends stay close-on-exec through the fork; the child's copy of the caller's end must
    // not survive its exec, or a writer's child would never see end of file.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        QLIB_RECORD(QLIB_ERR_SYSTEM_FAILED);
        return nullptr;
    }
    kit::UniqueFd callerEnd(mode.bRead ? fds[0] : fds[1]);
    kit::UniqueFd childEnd(mode.bRead ? fds[1] : fds[0]);
    kit::MallocPtr<POPEN_NODE> node(static_cast<POPEN_NODE *>(malloc(sizeof(POPEN_NODE))));
    if (!node) {
        QLIB_RECORD(QLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    // From before the fork to the close: a child that ends before its stream is closed must
    // stay there to be waited for, whatever the caller set for SIGCHLD. Given back on every
    // way out that leaves no stream.
    qlibc::ChildrenWaitable::Hold();
    struct HoldUntilStream {
        bool bKeep = false;
        ~HoldUntilStream()
        {
            if (!bKeep)
                qlibc::ChildrenWaitable::Release();
        }
    } hold;
    // Held across the fork, so that no thread changes the list while the child copies it.
    QLIBCProcPopenListLock();
    pid_t pid = fork();
    QLIBCProcPopenListUnlock();
    if (pid == 0)
        RunChild(szPath, rgszArgv, mode, childEnd.get());
    node->pid = pid;
    childEnd.reset();
    if (pid < 0) {
        QLIB_RECORD(QLIB_ERR_FORK_FAILED);
        return nullptr;
    }
    if (!mode.bKeepCloexec)
        ClearCloexec(callerEnd.get());
    node->fp = fdopen(callerEnd.get(), mode.bRead ? "r" : "w");
    if (!node->fp) {
        QLIB_RECORD(QLIB_ERR_OPEN_FAILED);
        return nullptr;
    }
    callerEnd.release();
    hold.bKeep = true;
    QLIBCProcPopenListLock();
    node->pNext = gList.pHead;
    gList.pHead = node.get();
    QLIBCProcPopenListUnlock();
    return node.release()->fp;
}

extern "C" FILE *QLIBCProcPopen(const char *szPath, const char *szMode, const char *szArg, ...)
{
    if (!szPath || !szMode) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    size_t cArgs = 0;
    va_list ap;
    va_start(ap, szArg);
    for (const char *a = szArg; a; a = va_arg(ap, const char *))
        ++cArgs;
    va_end(ap);
    kit::MallocPtr<char *> argv(static_cast<char **>(calloc(cArgs + 2, sizeof(char *))));
    if (!argv) {
        QLIB_RECORD(QLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    argv.get()[0] = const_cast<char *>(szPath);
    va_start(ap, szArg);
    const char *a = szArg;
    for (size_t i = 1; i <= cArgs; ++i, a = va_arg(ap, const char *))
        argv.get()[i] = const_cast<char *>(a);
    va_end(ap);
    return QLIBCProcPopenArgv(szPath, szMode, argv.get());
}

extern "C" int QLIBCProcPclose(FILE *fp)
{
    if (!fp) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    pid_t pid = -1;
    QLIBCProcPopenListLock();
    for (POPEN_NODE **pp = &gList.pHead; *pp; pp = &(*pp)->pNext) {
        if ((*pp)->fp == fp) {
            POPEN_NODE *node = *pp;
            (void)fclose(fp);
            pid = node->pid;
            *pp = node->pNext;
            free(node);
            break;
        }
    }
    QLIBCProcPopenListUnlock();
    if (pid < 0) {
        QLIB_RECORD(QLIB_ERR_WAIT_FAILED);
        return -1;
    }
    // The stream's hold on SIGCHLD, taken before its fork, ends with the wait.
    struct ReleaseAfterWait {
        ~ReleaseAfterWait() { qlibc::ChildrenWaitable::Release(); }
    } release;
    int status = 0;
    while (waitpid(pid, &status, 0) == -1) {
        if (errno == EINTR)
            continue;
        if (errno == ECHILD) // reaped by someone else, such as a waitpid(-1) of the caller
            return 0;
        QLIB_RECORD(QLIB_ERR_WAIT_FAILED);
        return -1;
    }
    return status;
}
