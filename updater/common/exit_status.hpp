// A child's wait status as the exit status a shell would report.
#pragma once

#include <sys/wait.h>

namespace updt {

// 255 when no child ran (status -1), 128 + the signal for one ended by a signal (so that it
// can never read as 0, done), else its exit value.
inline int ExitStatusOf(int status)
{
    if (status == -1)
        return 255;
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace updt
