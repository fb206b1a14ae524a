/*
 * Maps a service's auto_start and pause strings to a run key, ignoring case: auto_start "yes"
 * gives paused when pause is "yes" and enabled otherwise, "no" gives disabled, "pause" gives
 * paused, and anything else fails with a format error.
 */
#include <strings.h>

#include "servicecfg.hpp"

extern "C" int QELTServiceCfgServiceRunkeyGet(const char *szServ, int *runKey)
{
    if (!szServ || !runKey) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    // Six bytes each: only the first five characters of either value count.
    char szAutoStart[6] = "";
    char szPause[6] = "";
    // auto_start must exist, while a missing pause leaves its buffer empty.
    if (QELTServiceCfgStringValueGet(szServ, "auto_start", szAutoStart, sizeof szAutoStart) != 1)
        return -1;
    if (QELTServiceCfgStringValueGet(szServ, "pause", szPause, sizeof szPause) < 0)
        return -1;
    if (::strcasecmp(szAutoStart, "yes") == 0) {
        *runKey =
            ::strcasecmp(szPause, "yes") == 0 ? SERVICE_RUNKEY_PAUSED : SERVICE_RUNKEY_ENABLED;
    } else if (::strcasecmp(szAutoStart, "no") == 0) {
        *runKey = SERVICE_RUNKEY_DISABLED;
    } else if (::strcasecmp(szAutoStart, "pause") == 0) {
        *runKey = SERVICE_RUNKEY_PAUSED;
    } else {
        QLIB_RECORD(QLIB_ERR_BAD_FORMAT);
        return -1;
    }
    return 0;
}
