#include <atomic>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include "conf_flags.hpp"
#include "kit.hpp"
#include "qlibc.h"

namespace {

std::atomic<int> gDualHead{-1};

void TouchMarker(const char *szPath)
{
    if (QLIBCFileTouch(szPath) != 0)
        syslog(LOG_ERR, "%s:%d Failed to touch '%s'", __FILE__, __LINE__, szPath);
}

int ReadDualHead()
{
    if (access(qlibc::conf::kDualHeadMarker, F_OK) == 0)
        return 1;
    if (access(qlibc::conf::kNotDualHeadMarker, F_OK) == 0)
        return 0;
    char szValue[512] = {};
    const int r = QLIBCFileGetKeyValue(qlibc::conf::kDefaultInfoFile, "support_dual_head", szValue,
                                       sizeof szValue, 0);
    // A file that cannot be read says nothing about the model: answer 0 for this process, but
    // leave no marker that would keep every later process at 0 once the file is readable. A
    // value too long for the buffer is read well enough to know it is not "yes".
    if (r < 0 && QLIBCErrorGetCode() != QLIB_ERR_VALUE_TOO_LONG)
        return 0;
    if (r > 0 && strcasecmp(szValue, "yes") == 0) {
        TouchMarker(qlibc::conf::kDualHeadMarker);
        return 1;
    }
    TouchMarker(qlibc::conf::kNotDualHeadMarker);
    return 0;
}

} // namespace

extern "C" int QLIBCConfSupportDualHead(void)
{
    int answer = gDualHead.load(std::memory_order_relaxed);
    if (answer != -1)
        return answer;
    answer = ReadDualHead();
    gDualHead.store(answer, std::memory_order_relaxed);
    return answer;
}
