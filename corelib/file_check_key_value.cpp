/*
 * Tells whether a key's value in a key-value file equals an expected text, ignoring ASCII case,
 * with a caller's default when the key has no value.
 */
#include <syslog.h>

#include "kit.hpp"
#include "qlibc_internal.hpp"

namespace {

// Case is ignored for ASCII letters only, whatever the process's locale.
bool EqualIgnoringAsciiCase(const char *a, const char *b)
{
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    for (; *a && *b; ++a, ++b)
        if (lower(static_cast<unsigned char>(*a)) != lower(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

} // namespace

extern "C" int QLIBCFileCheckKeyValue(const char *szFile, const char *szKey, const char *szExpected,
                                      int nDefault)
{
    if (!szFile || !szKey || !szExpected) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return 0;
    }
    // A value longer than 511 bytes makes the read fail, so it answers 0 without a comparison.
    char value[512] = {};
    int r = QLIBCFileGetKeyValue(szFile, szKey, value, sizeof value, 0);
    if (r < 0) {
        syslog(LOG_DEBUG, "%s:%d QLIBCFileGetKeyValue(%s) failed [0x%04X %s:%d]", __FILE__,
               __LINE__, szKey, QLIBCErrorGetCode(), QLIBCErrorGetFile(), QLIBCErrorGetLine());
        return 0;
    }
    // r is 0 when no line has the key or the first line that has it carries no value.
    if (r == 0)
        return nDefault;
    return EqualIgnoringAsciiCase(value, szExpected) ? 1 : 0;
}
