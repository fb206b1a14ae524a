#include <string_view>

#include "key_value_text.hpp"
#include "kit.hpp"
#include "qlibc_internal.hpp"

extern "C" int QLIBCFileLineKeyMatch(char *szLine, const char *szKey)
{
    if (!szLine || !szKey) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return 0;
    }
    if (szLine[0] == '#' || szLine[0] == ';')
        return 0;
    char *cursor = szLine;
    const char *key = QLIBCStringNextToken(&cursor, "=");
    if (!key)
        return 0;
    // The trimmed key is compared as a view of the line, so no scratch copy can fail.
    return qlibc::kv::Trim(key) == std::string_view(szKey) ? 1 : 0;
}
