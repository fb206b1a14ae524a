/*
 * Returns 1 only when the lookup of is_package returns 1 and the value equals "yes"; otherwise 0,
 * including for a null name.
 */
#include <cstring>

#include "servicecfg.hpp"

extern "C" int QELTServiceIsPackage(const char *szService)
{
    if (!szService) {
        SERVICECFG_BAD_ARGUMENT("((void *)0) != szService");
        return 0;
    }
    char szValue[32] = "";
    return QELTServiceCfgStringValueGet(szService, "is_package", szValue, sizeof szValue) == 1 &&
           std::strcmp(szValue, "yes") == 0;
}
