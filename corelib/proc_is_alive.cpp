#include <cerrno>
#include <signal.h>

#include "kit.hpp"
#include "qlibc.h"

extern "C" int QLIBCProcIsAlive(pid_t pid)
{
    // kill(0) and kill(-1) address whole groups and succeed, which says nothing about a process.
    if (pid <= 0)
        return 0;
    return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0;
}
