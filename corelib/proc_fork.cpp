#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "kit.hpp"
#include "proc_child.hpp"
#include "qlibc_internal.hpp"

namespace {

void CleanEnvironment()
{
    // getenv's pointer dies with clearenv, so the value is copied first.
    const char *szPath = getenv("PATH");
    char *szCopy = szPath ? strdup(szPath) : nullptr;
    clearenv();
    if (szCopy) {
        setenv("PATH", szCopy, 1);
        free(szCopy);
    }
}

void CloseDescriptorsFrom3()
{
    long max = sysconf(_SC_OPEN_MAX);
    if (max <= 3)
        return;
#ifdef SYS_close_range
    // One call instead of one per possible descriptor; kernels before 5.9 refuse it.
    if (syscall(SYS_close_range, 3u, static_cast<unsigned>(max - 1), 0u) == 0)
        return;
#endif
    for (long fd = 3; fd < max; ++fd)
        close(static_cast<int>(fd));
}

int WaitForIntermediateChild(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR)
            return errno == ECHILD ? 1 : -1;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
}

} // namespace

extern "C" int QLIBCProcForkWithFlags(int flags)
{
    fflush(nullptr); // or the child would write the parent's buffered output a second time
    pid_t pid = fork();
    if (pid < 0) {
        QLIB_RECORD(QLIB_ERR_FORK_FAILED);
        return -1;
    }
    if (pid > 0)
        return (flags & PROC_FORK_DAEMON) ? WaitForIntermediateChild(pid) : pid;

    // The child's steps run in this order whatever the bit order; failures are ignored.
    if (flags & PROC_FORK_RESET_PRIORITY)
        (void)setpriority(PRIO_PROCESS, 0, 0);
    if (flags & PROC_FORK_CLEAN_ENV)
        CleanEnvironment();
    if (flags & (PROC_FORK_CLOSE_LOCKS | PROC_FORK_CLOSE_FDS))
        (void)QLIBCFileLockTableCloseAll();
    if (flags & PROC_FORK_NULL_STDIO)
        qlibc::NullStdio();
    if (flags & PROC_FORK_CLOSE_FDS)
        CloseDescriptorsFrom3();
    if (flags & PROC_FORK_DAEMON) {
        pid_t grandchild = fork();
        if (grandchild < 0) {
            syslog(LOG_ERR, "%s:%d Failed to fork(). errno=[%d/%m]", __FILE__, __LINE__, errno);
            _exit(255);
        }
        if (grandchild > 0)
            _exit(0);
        usleep(1);
    }
    if (flags & PROC_FORK_SETSID)
        (void)setsid();
    if (flags & PROC_FORK_CHDIR_ROOT)
        (void)!chdir("/");
    return 0;
}
