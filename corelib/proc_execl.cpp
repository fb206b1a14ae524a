#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "children_waitable.hpp"
#include "kit.hpp"
#include "qlibc_internal.hpp"

namespace {

[[noreturn]] void RunProgram(const char *szPath, int flags, const char *szArg, va_list ap)
{
    size_t cArgs = 0;
    va_list count;
    va_copy(count, ap);
    for (const char *a = szArg; a; a = va_arg(count, const char *))
        ++cArgs;
    va_end(count);
    char **argv = static_cast<char **>(calloc(cArgs + 2, sizeof(char *)));
    if (!argv)
        _exit(255); // the same as a program that could not be executed
    argv[0] = const_cast<char *>(szPath);
    const char *a = szArg;
    for (size_t i = 1; i <= cArgs; ++i) {
        argv[i] = const_cast<char *>(a);
        if (i < cArgs)
            a = va_arg(ap, const char *);
    }
    if (!(flags & PROC_FORK_OWNER_CREDENTIALS) || ApplyCredentialsByExecutable(szPath, true))
        execv(szPath, argv);
    free(argv);
    _exit(-1); // seen by the parent as 255
}

int Wait(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) == -1) {
        if (errno == EINTR)
            continue;
        return errno == ECHILD ? 0 : -1; // ECHILD: already reaped elsewhere
    }
    return (status & 0x7f) != 0 ? -1 : (status >> 8) & 0xff;
}

} // namespace

extern "C" int QLIBCProcExecl(const char *szPath, int flags, const char *szArg, ...)
{
    // A daemonised child is no child of the caller: its status could never be had.
    if (!szPath || (flags & PROC_FORK_DAEMON)) {
        QLIB_RECORD(QLIB_ERR_EXEC_FAILED);
        return -1;
    }
    int result;
    {
        qlibc::ChildrenWaitable waitable; // the child stays there to be waited for
        pid_t pid = QLIBCProcForkWithFlags(flags & ~PROC_FORK_OWNER_CREDENTIALS);
        if (pid == 0) {
            qlibc::ChildrenWaitable::RestoreInChild();
            va_list ap;
            va_start(ap, szArg);
            RunProgram(szPath, flags, szArg, ap);
        }
        result = pid < 0 ? -1 : Wait(pid);
    }
    if (result == -1)
        QLIB_RECORD(QLIB_ERR_EXEC_FAILED); // replaces the fork's own record
    return result;
}

extern "C" int QLIBCProcExec(const char *szPath, const char *szArg1, const char *szArg2,
                             const char *szArg3, const char *szArg4)
{
    return QLIBCProcExecl(szPath, 0xBB, szArg1, szArg2, szArg3, szArg4,
                          static_cast<const char *>(nullptr));
}
