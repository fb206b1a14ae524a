/*
 * Builds a service's file path in one of three layers (base, override or runtime) from that
 * layer's pattern. The internal form returns 1 for a cut path so that store readers can refuse it.
 * The exported form turns that into success and fails only on bad arguments.
 */
#include <cstdio>

#include "servicecfg.hpp"

namespace qelt {

namespace {

constexpr const char *kLayerPattern[] = {
    "/usr/qelt/etc/qeltservice.d/%s.cfg",        // SERVICECFG_TYPE_BASE
    "/usr/qelt/etc/qeltservice.override/%s.cfg", // SERVICECFG_TYPE_OVERRIDE
    "/run/qeltservice/service/%s.cfg",           // SERVICECFG_TYPE_RUNTIME
};

} // namespace

int ServiceCfgLayerPath(int type, const char *szServ, char *szPath, size_t cbPath)
{
    if (type < SERVICECFG_TYPE_BASE || type > SERVICECFG_TYPE_RUNTIME) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    const int n = std::snprintf(szPath, cbPath, kLayerPattern[type], szServ);
    // A negative snprintf result, or n of cbPath or more, means the path was cut. For example,
    // cbPath 10 with a 40-character path gives 1.
    return n >= 0 && static_cast<size_t>(n) < cbPath ? 0 : 1;
}

} // namespace qelt

extern "C" int QELTServiceCfgConfigPathGet(int type, const char *szServ, char *szPath, int cbPath)
{
    if (!szServ) {
        SERVICECFG_BAD_ARGUMENT("((void *)0) != szServ");
        return -1;
    }
    if (!szPath) {
        SERVICECFG_BAD_ARGUMENT("((void *)0) != szPath");
        return -1;
    }
    if (!(0 < cbPath)) {
        SERVICECFG_BAD_ARGUMENT("0 < cbPath");
        return -1;
    }
    // A cut path is what this call promises its callers; the store itself never uses one.
    return qelt::ServiceCfgLayerPath(type, szServ, szPath, static_cast<size_t>(cbPath)) < 0 ? -1
                                                                                            : 0;
}
