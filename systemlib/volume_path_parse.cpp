#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>

#include "kit.hpp"
#include "qelt.h"
#include "qlibc_internal.hpp"

namespace {

// Reads a decimal number as scanf's "%d" does (leading blanks, a sign, at least one digit), but
// clamped to the int range where scanf's overflow is undefined. Moves p past it on success.
bool ScanInt(const char *&p, int &n)
{
    char *end = nullptr;
    const long long v = std::strtoll(p, &end, 10);
    if (end == p)
        return false;
    n = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    p = end;
    return true;
}

struct VolumePrefix {
    const char *szPrefix;
    int volType;
    bool bDigitsOnly; // what follows must be digits ending at "/" or the end
};

// First match wins, so the longer prefixes come before "/volume".
constexpr VolumePrefix kPrefixes[] = {
    {"/volumeX", VOLUME_TYPE_X, true},        {"/volumeUSB", VOLUME_TYPE_USB, false},
    {"/volumeSATA", VOLUME_TYPE_SATA, false}, {"/volumeGluster", VOLUME_TYPE_GLUSTER, false},
    {"/volume", VOLUME_TYPE_INTERNAL, true},
};

// Root patterns, tried in order. In a pattern "%d" is a number read as scanf reads it, "%u" a
// component whose first eight characters are "usbshare" and "%s" a component that is exactly
// "satashare"; a component runs up to the next "/" or the end. Only the text up to the
// pattern's end has to match. The root is rebuilt from the literals, numbers and component.
struct RootPattern {
    const char *szPattern;
    int volType;
};

constexpr RootPattern kRootPatterns[] = {
    {"/volume%d.snap_%d", VOLUME_TYPE_INTERNAL},        {"/volume%d", VOLUME_TYPE_INTERNAL},
    {"/volumeGluster%d", VOLUME_TYPE_GLUSTER},          {"/volumeX%d", VOLUME_TYPE_X},
    {"/volumeUSB%d/usbshare%d-%d", VOLUME_TYPE_USB},    {"/volumeUSB%d/%u", VOLUME_TYPE_USB},
    {"/volumeSATA%d/satashare%d-%d", VOLUME_TYPE_SATA}, {"/volumeSATA%d/%s", VOLUME_TYPE_SATA},
    {"/volumeSATA/satashare%d-%d", VOLUME_TYPE_SATA},   {"/volumeSATA/satashare", VOLUME_TYPE_SATA},
};

// A share component is read into a 4096-byte buffer; a longer one is refused outright rather
// than cut, since a cut component would name another directory.
constexpr size_t kMaxComponent = 4095;

enum class Match { No, Yes, Refused };

Match MatchRoot(const char *szPattern, const char *szPath, std::string &root)
{
    const char *p = szPath;
    for (const char *f = szPattern; *f;) {
        if (f[0] != '%') {
            if (*p != *f)
                return Match::No;
            root += *f;
            ++p;
            ++f;
            continue;
        }
        const char conv = f[1];
        f += 2;
        if (conv == 'd') {
            int n = 0;
            if (!ScanInt(p, n))
                return Match::No;
            root += std::to_string(n);
            continue;
        }
        const size_t len = std::strcspn(p, "/");
        if (len == 0)
            return Match::No;
        if (len > kMaxComponent)
            return Match::Refused;
        const std::string_view comp(p, len);
        if (conv == 'u' ? !comp.starts_with("usbshare") : comp != "satashare")
            return Match::No;
        root += comp;
        p += len;
    }
    return Match::Yes;
}

} // namespace

extern "C" int QELTVolumePathParse(const char *szPath, VOLUME_PATH_INFO *pInfo)
{
    if (!szPath || !pInfo) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    for (const VolumePrefix &prefix : kPrefixes) {
        const size_t cbPrefix = std::strlen(prefix.szPrefix);
        if (std::strncmp(szPath, prefix.szPrefix, cbPrefix) != 0)
            continue;
        const char *szRest = szPath + cbPrefix;
        if (prefix.bDigitsOnly) {
            const char *p = szRest;
            while (*p >= '0' && *p <= '9')
                ++p;
            if (*p != '\0' && *p != '/')
                break;
        }
        // atoi's reading (blanks, a sign, 0 without digits), clamped to the int range.
        int n = 0;
        ScanInt(szRest, n);
        pInfo->volNumber = n;
        pInfo->volType = prefix.volType;
        return 1;
    }
    syslog(LOG_DEBUG, "%s:%d NOT supported volume path: %s", __FILE__, __LINE__, szPath);
    return 0;
}

extern "C" int QELTVolumePathRootGet(const char *szPath, VOLUME_ROOT_INFO *pInfo)
{
    if (!szPath || !pInfo) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    try {
        for (const RootPattern &row : kRootPatterns) {
            std::string root;
            const Match m = MatchRoot(row.szPattern, szPath, root);
            if (m == Match::No)
                continue;
            // A root that does not fit would name another directory once cut.
            if (m == Match::Refused || root.size() >= sizeof(pInfo->szRootPath))
                return -1;
            std::memcpy(pInfo->szRootPath, root.c_str(), root.size() + 1);
            pInfo->volType = row.volType;
            return 0;
        }
    } catch (const std::bad_alloc &) {
        QLIB_RECORD(QLIB_ERR_OUT_OF_MEMORY);
    }
    return -1;
}
