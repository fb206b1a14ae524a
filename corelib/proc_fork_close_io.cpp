#include <syslog.h>
#include <unistd.h>

#include "kit.hpp"
#include "proc_child.hpp"
#include "qlibc.h"

// No flush before the fork: children that end with exit() would write the parent's buffered
// output again, so callers end theirs with _exit.
extern "C" pid_t QLIBCProcFork(void)
{
    pid_t pid = fork();
    if (pid < 0) {
        syslog(LOG_ERR, "%s:%d fork error, errno=%m", __FILE__, __LINE__);
        return -1;
    }
    if (pid == 0)
        qlibc::NullStdio();
    return pid;
}
