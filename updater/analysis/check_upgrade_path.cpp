// The upgrade-path rule: which installed systems may take a patch directly.
#include <cstdint>
#include <cstdio>
#include <syslog.h>

#include "analysis/intermediate_version.hpp"
#include "entry/extra_msg.hpp"
#include "updater.h"

namespace {

constexpr int kCodeBuildNotNewer = 10;
constexpr int kCodeMajorTooLow = 13;
constexpr int kCodeIntermediateFirst = 20;

constexpr int32_t kLowestMajor = 2;
// Installed builds up to this one must pass through an intermediate version first.
constexpr int32_t kLastBuildNeedingStep = 7320;

// The intermediate version by the installed version code and build; the first row that holds
// both limits applies; later builds need none.
struct IntermediateStep {
    int32_t nMaxVersionCode;
    int32_t nMaxBuild;
    const char *szVersion;
};
constexpr IntermediateStep kIntermediateSteps[] = {
    {200, kLastBuildNeedingStep, "2.1"},
    {402, kLastBuildNeedingStep, "4.3"},
    {499, kLastBuildNeedingStep, "5.0"},
    {INT32_MAX, 5564, "5.2-5565"},
    {INT32_MAX, kLastBuildNeedingStep, "6.0-7321"},
};

} // namespace

const char *updt::IntermediateVersion(const SYS_VERSION_INFO &sys)
{
    for (const IntermediateStep &step : kIntermediateSteps)
        if (sys.nVersionCode <= step.nMaxVersionCode && sys.nBuildNumber <= step.nMaxBuild)
            return step.szVersion;
    return nullptr;
}

extern "C" int CheckUpgradePath(const SYS_VERSION_INFO *pSys, const PATCH_VERSION_INFO *pPatch,
                                int bNoInitrd, int bOnDisk, int *pCode)
{
    if (!pSys || !pPatch || !pCode) {
        syslog(LOG_ERR, "%s:%d bad parameters", __FILE__, __LINE__);
        return -1;
    }
    if (pSys->nMajorVersion < kLowestMajor || pPatch->nMajorVersion < kLowestMajor) {
        syslog(LOG_ERR, "%s:%d orgMajorVersion=%d, patch version: %d", __FILE__, __LINE__,
               pSys->nMajorVersion, pPatch->nMajorVersion);
        *pCode = kCodeMajorTooLow;
        return -1;
    }
    // The installation environment installs afresh, so it never needs the intermediate step.
    const char *szStep = bNoInitrd ? nullptr : updt::IntermediateVersion(*pSys);
    if (szStep) {
        syslog(LOG_ERR, "%s:%d orgORWVersion=%d", __FILE__, __LINE__, pSys->nVersionCode);
        char szText[64];
        std::snprintf(szText, sizeof szText, "Please upgrade to ORW %s first.", szStep);
        WriteExtraMsg(szText, __FILE__, __LINE__);
        *pCode = kCodeIntermediateFirst;
        return -1;
    }
    syslog(LOG_ERR, "%s:%d orgBuildNumber = %d, newBuildNumber=%d", __FILE__, __LINE__,
           pSys->nBuildNumber, pPatch->nBuildNumber);
    const bool bEqualPasses = bNoInitrd || bOnDisk;
    if (pPatch->nBuildNumber < pSys->nBuildNumber ||
        (pPatch->nBuildNumber == pSys->nBuildNumber && !bEqualPasses)) {
        *pCode = kCodeBuildNotNewer;
        return -1;
    }

    // The product versions are read within their fields, terminated or not.
    constexpr int kProductMax = sizeof pSys->szProductVersion - 1;
    char szLine[1024];
    if (pSys->szProductVersion[0] != '\0')
        std::snprintf(szLine, sizeof szLine, "Upgrade from version %.*s.%d to version %.*s.%d",
                      kProductMax, pSys->szProductVersion, pSys->nBuildNumber, kProductMax,
                      pPatch->szProductVersion, pPatch->nBuildNumber);
    else
        std::snprintf(szLine, sizeof szLine, "Upgrade from version %d.%d.%d.%d to version %.*s.%d",
                      pSys->nMajorVersion, pSys->nMinorVersion, pSys->nBuildPhase,
                      pSys->nBuildNumber, kProductMax, pPatch->szProductVersion,
                      pPatch->nBuildNumber);
    WriteUpdateLog(szLine);
    return 0;
}
