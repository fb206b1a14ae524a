#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "kit.hpp"
#include "kit_fixed_name.hpp"
#include "updater.h"

namespace {
constexpr const char *kUpdateLog = "/var/log/qeltupdate.log";
} // namespace

extern "C" char *FormatUpdateLogLine(time_t tNow, const char *szMsg)
{
    if (!szMsg)
        return nullptr;
    char szStamp[64] = {};
    struct tm tmNow;
    if (localtime_r(&tNow, &tmNow))
        strftime(szStamp, sizeof(szStamp), "%Y/%m/%d %H:%M:%S", &tmNow);
    // Sized from the stamp actually made: a year past 9999 makes it longer than 19 characters.
    size_t cbLine = strlen(szStamp) + 1 + strlen(szMsg) + 1;
    char *szLine = static_cast<char *>(malloc(cbLine));
    if (szLine)
        snprintf(szLine, cbLine, "%s\t%s", szStamp, szMsg);
    return szLine;
}

extern "C" void WriteUpdateLog(const char *szMsg)
{
    kit::MallocPtr<char> line(FormatUpdateLogLine(time(nullptr), szMsg));
    if (!line)
        return;
    // Appended like QLIBCErrorLogSet does (one write of line and line end, then a sync), but the
    // log is opened under the fixed-name rule, which that function cannot keep: in a /var/log
    // others may write, another user's file or a FIFO at the name is never written or waited on.
    // A log made here gets its mode under the umask even below a default ACL (kit::OpenNew).
    kit::UniqueFd fd(kit::OpenFixedName(
        kUpdateLog, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666));
    if (!fd)
        return;
    // Line and line end in one call, so a line another process appends cannot land between.
    char szEnd[] = "\n";
    struct iovec iov[2] = {{line.get(), strlen(line.get())}, {szEnd, 1}};
    if (writev(fd.get(), iov, 2) == static_cast<ssize_t>(iov[0].iov_len + 1))
        (void)fsync(fd.get());
    // A line that cannot be written is lost silently: nothing is left to report a close to.
    (void)fd.close();
}
