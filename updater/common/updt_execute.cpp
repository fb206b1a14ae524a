// The shell-command service every step of the update leans on.
#include <cstdlib>
#include <sys/wait.h>
#include <syslog.h>

#include "updater.h"

extern "C" int UPDTExecute(const char *szCmd)
{
    if (!szCmd)
        return -1;
    int status = std::system(szCmd);
    if (status == -1) {
        syslog(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", __FILE__, __LINE__,
               __func__, __LINE__, szCmd, -1);
        return -1;
    }
    // A command ended by a signal (a dd killed mid-copy) has done only part of its work: it is a
    // failure, never the success that its exit value 0 would suggest.
    if (WIFSIGNALED(status)) {
        syslog(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", __FILE__, __LINE__,
               __func__, __LINE__, szCmd, 128 + WTERMSIG(status));
        return -1;
    }
    int ret = status / 256;
    if (ret != 0) {
        syslog(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", __FILE__, __LINE__,
               __func__, __LINE__, szCmd, ret);
        return -1;
    }
    return 0;
}
