/*
 * Returns 1 when the service's run key is enabled or paused, and 0 for a null name, a failed
 * lookup or any other key.
 */
#include "servicecfg.hpp"

extern "C" int QELTServiceIsEnabled(const char *szService)
{
    if (!szService) {
        SERVICECFG_BAD_ARGUMENT("((void *)0) != szService");
        return 0;
    }
    int runKey = 0;
    if (QELTServiceCfgServiceRunkeyGet(szService, &runKey) != 0)
        return 0;
    // A paused service still counts as enabled.
    return runKey == SERVICE_RUNKEY_ENABLED || runKey == SERVICE_RUNKEY_PAUSED;
}
