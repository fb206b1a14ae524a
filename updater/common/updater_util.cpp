/*
 * Reads two key=value version records, the installed system's under a root directory and a patch's
 * VERSION file, into the version structs that the upgrade check compares. Both readers stop at the
 * first key that fails and report it twice: -1 as the return, and a numbered cause in *pCode,
 * which the on-disk side check returns as its exit code. Values are converted only after every
 * required key is read, so a missing key leaves the struct unchanged, but a record rejected by the
 * final sanity test has already been written.
 */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <syslog.h>

#include "kit_text.hpp"
#include "updater.h"

namespace {

using kit::CopyField;
using kit::JoinPath;
using kit::ToInt32;

// The causes written to *pCode; they are the analysis exit codes 6 to 9 of the exit-code table.
constexpr int kSysInvalid = 6;
constexpr int kPatchInvalid = 7;
constexpr int kSysUniqueMissing = 8;
constexpr int kPatchUniqueMissing = 9;

// A value counts only when the key has one and it fits the buffer (shorter than its size).
template <size_t N>
bool Read(const char *szFile, const char *szKey, char (&buf)[N], int *pResult = nullptr)
{
    std::memset(buf, 0, N);
    int r = QLIBCFileGetKeyValue(szFile, szKey, buf, static_cast<int>(N), 0);
    if (pResult)
        *pResult = r;
    // The raw result is handed out for callers that need more: zero and negative both count as
    // missing here, and only through pResult can a caller tell a failing read (negative) from the
    // rest.
    return r > 0;
}

// Joins major and minor into one comparable number, with two decimal digits for the minor: major 6
// and minor 2 give 602, and minor 123 keeps only 23, giving 623.
int32_t VersionCode(int32_t major, int32_t minor)
{
    // Computed wide: a four-digit major cannot overflow, but the record must not rely on that.
    long long code = static_cast<long long>(major) * 100 + minor % 100;
    return code > INT32_MAX ? INT32_MAX : code < INT32_MIN ? INT32_MIN : static_cast<int32_t>(code);
}

} // namespace

extern "C" int GetSysVersionInfo(const char *szRoot, SYS_VERSION_INFO *pInfo, int *pCode)
{
    // The only failure that leaves *pCode untouched, so a caller must seed it with a value that
    // cannot read as a pass.
    if (!szRoot || !pInfo || !pCode) {
        syslog(LOG_ERR, "%s:%d bad parameters", __FILE__, __LINE__);
        return -1;
    }
    // The root "/" gives "//etc.defaults/...", the form the system's messages show.
    char szInfoFile[128];
    char szVersionFile[128];
    if (!JoinPath(szInfoFile, szRoot, "etc.defaults/qeltinfo.conf") ||
        !JoinPath(szVersionFile, szRoot, "etc.defaults/VERSION")) {
        syslog(LOG_ERR, "%s:%d root path too long: %s", __FILE__, __LINE__, szRoot);
        *pCode = kSysInvalid;
        return -1;
    }
    char szUnique[129], szOsName[9];
    if (!Read(szInfoFile, "unique", szUnique)) {
        syslog(LOG_ERR, "%s:%d fail to read company in %s", __FILE__, __LINE__, szInfoFile);
        *pCode = kSysUniqueMissing;
        return -1;
    }
    if (!Read(szInfoFile, "os_name", szOsName))
        CopyField(szOsName, "ORW");

    char szMajor[5], szMinor[5], szBuildPhase[17], szProduct[33], szBuildNumber[9];
    if (!Read(szVersionFile, "majorversion", szMajor)) {
        syslog(LOG_ERR, "%s:%d fail to read major version in %s", __FILE__, __LINE__,
               szVersionFile);
        *pCode = kSysInvalid;
        return -1;
    }
    if (!Read(szVersionFile, "minorversion", szMinor)) {
        syslog(LOG_ERR, "%s:%d fail to read minor version in %s", __FILE__, __LINE__,
               szVersionFile);
        *pCode = kSysInvalid;
        return -1;
    }
    if (!Read(szVersionFile, "buildphase", szBuildPhase)) {
        syslog(LOG_ERR, "%s:%d fail to read buildphase in %s", __FILE__, __LINE__, szVersionFile);
        *pCode = kSysInvalid;
        return -1;
    }
    int r;
    if (!Read(szVersionFile, "productversion", szProduct, &r)) {
        // An absent product version is normal; only one that cannot be read is worth a line.
        if (r < 0)
            syslog(LOG_ERR, "%s:%d fail to read porduct version in %s", __FILE__, __LINE__,
                   szVersionFile);
        szProduct[0] = '\0';
    }
    if (!Read(szVersionFile, "buildnumber", szBuildNumber)) {
        syslog(LOG_ERR, "%s:%d fail to read buildnumber in %s", __FILE__, __LINE__, szVersionFile);
        *pCode = kSysInvalid;
        return -1;
    }

    // Converted only after the four required version keys and the unique key were read, so no
    // field of *pInfo changes on a missing key.
    pInfo->nMajorVersion = ToInt32(szMajor);
    pInfo->nMinorVersion = ToInt32(szMinor);
    pInfo->nBuildNumber = ToInt32(szBuildNumber);
    pInfo->nBuildPhase = ToInt32(szBuildPhase);
    pInfo->nVersionCode = VersionCode(pInfo->nMajorVersion, pInfo->nMinorVersion);
    CopyField(pInfo->szProductVersion, szProduct);
    CopyField(pInfo->szUnique, szUnique);
    CopyField(pInfo->szOsName, szOsName);

    // Rejects build number 0 and any version code up to 99, which is every major of 0 or below:
    // major 1 with minor 0 gives 100 and passes, major 0 with minor 99 gives 99 and fails.
    if (pInfo->nBuildNumber == 0 || pInfo->nVersionCode <= 99) {
        syslog(LOG_ERR, "%s:%d bad buildnumber or version of system in [%s]: %s, %s, %s", __FILE__,
               __LINE__, szRoot, szBuildNumber, szMajor, szMinor);
        *pCode = kSysInvalid;
        return -1;
    }
    return 0;
}

// Reads szDir/VERSION of a patch into *pInfo, including four extract sizes, with the same return
// and *pCode convention as the system reader.
extern "C" int GetPatchVersionInfo(const char *szDir, PATCH_VERSION_INFO *pInfo, int *pCode)
{
    if (!szDir || !pInfo || !pCode) {
        syslog(LOG_ERR, "%s:%d bad parameters", __FILE__, __LINE__);
        return -1;
    }
    char szFile[512];
    if (!JoinPath(szFile, szDir, "VERSION")) {
        syslog(LOG_ERR, "%s:%d patch path too long: %s", __FILE__, __LINE__, szDir);
        *pCode = kPatchInvalid;
        return -1;
    }
    // A regular, non-empty file that its owner may read; checked before any key is looked at.
    struct stat st;
    if (stat(szFile, &st) != 0 || st.st_size <= 0 || (st.st_mode & 0xF100) != 0x8100) {
        syslog(LOG_ERR, "%s:%d the file [%s]", __FILE__, __LINE__, szFile);
        *pCode = kPatchInvalid;
        return -1;
    }
    char szUnique[129];
    // Unlike every other failure after the path checks, a missing unique is not logged; code 9
    // alone reports it.
    if (!Read(szFile, "unique", szUnique)) {
        *pCode = kPatchUniqueMissing;
        return -1;
    }
    char szMajor[5], szMinor[5], szBuildPhase[17], szProduct[33], szBuildNumber[9];
    // One row per required key: the buffer and its size for the lookup, and the format of the line
    // logged when the key is missing, which takes __FILE__ and __LINE__.
    struct Required {
        const char *key;
        char *buf;
        int size;
        const char *failure;
    };
    char szExtract[128], szPackage[128], szIndexdb[128], szQelthdpack[128];
    // The two lists keep the lookup order: three keys before the optional productversion, five
    // after it, and the first one missing ends the read.
    const Required first[] = {
        {"majorversion", szMajor, sizeof szMajor, "%s:%d Fail to read new major version"},
        {"minorversion", szMinor, sizeof szMinor, "%s:%d Fail to read new minor version"},
        {"buildphase", szBuildPhase, sizeof szBuildPhase, "%s:%d Fail to read new build phase"},
    };
    const Required second[] = {
        {"buildnumber", szBuildNumber, sizeof szBuildNumber, "%s:%d Fail to read new build number"},
        {"extractsize", szExtract, sizeof szExtract, "%s:%d Fail to get patch size"},
        {"packageextractsize", szPackage, sizeof szPackage, "%s:%d Fail to get package size"},
        {"indexdbextractsize", szIndexdb, sizeof szIndexdb, "%s:%d Fail to get indexdb size"},
        {"qelthdpackimgextractsize", szQelthdpack, sizeof szQelthdpack,
         "%s:%d Fail to get qelthdpack size"},
    };
    // Generic over both arrays despite their different lengths; returns false at the first key
    // whose lookup is not positive, after logging that key's line.
    auto readAll = [&](const auto &list) {
        for (const Required &q : list) {
            std::memset(q.buf, 0, static_cast<size_t>(q.size));
            if (QLIBCFileGetKeyValue(szFile, q.key, q.buf, q.size, 0) <= 0) {
                syslog(LOG_ERR, q.failure, __FILE__, __LINE__);
                return false;
            }
        }
        return true;
    };
    if (!readAll(first)) {
        *pCode = kPatchInvalid;
        return -1;
    }
    int r;
    if (!Read(szFile, "productversion", szProduct, &r)) {
        if (r < 0)
            syslog(LOG_ERR, "%s:%d Fail to read new product version", __FILE__, __LINE__);
        szProduct[0] = '\0';
    }
    if (!readAll(second)) {
        *pCode = kPatchInvalid;
        return -1;
    }

    CopyField(pInfo->szUnique, szUnique);
    CopyField(pInfo->szProductVersion, szProduct);
    pInfo->nMajorVersion = ToInt32(szMajor);
    pInfo->nMinorVersion = ToInt32(szMinor);
    pInfo->nBuildPhase = ToInt32(szBuildPhase);
    pInfo->nBuildNumber = ToInt32(szBuildNumber);
    pInfo->nVersionCode = VersionCode(pInfo->nMajorVersion, pInfo->nMinorVersion);
    // Base-10 strtoll with no end check: text with no leading digits becomes 0, and anything after
    // the digits is ignored, so "1024KB" gives 1024.
    pInfo->llExtractSize = std::strtoll(szExtract, nullptr, 10);
    pInfo->llPackageExtractSize = std::strtoll(szPackage, nullptr, 10);
    pInfo->llIndexdbExtractSize = std::strtoll(szIndexdb, nullptr, 10);
    pInfo->llQelthdpackImgExtractSize = std::strtoll(szQelthdpack, nullptr, 10);

    if (pInfo->nBuildNumber == 0 || pInfo->nVersionCode <= 99) {
        syslog(LOG_ERR, "%s:%d bad buildnumber or version of patch in [%s]: %s, %s, %s", __FILE__,
               __LINE__, szFile, szBuildNumber, szMajor, szMinor);
        *pCode = kPatchInvalid;
        return -1;
    }
    return 0;
}
