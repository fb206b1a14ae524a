#include <cstdlib>
#include <cstring>

#include "kit.hpp"
#include "qlibc_internal.hpp"

namespace {

// The upper-cased copy, sized by measuring first: some characters need more bytes upper-cased,
// and a copy that does not fit would come back empty and match everything. NULL on failure,
// with *pbNoMemory telling an allocation failure from a conversion failure.
kit::MallocPtr<char> UpperCopy(const char *sz, bool *pbNoMemory)
{
    *pbNoMemory = false;
    const int cb = QLIBCUnicodeUTF8StrUpper(sz, nullptr, 0);
    if (cb < 0)
        return nullptr;
    kit::MallocPtr<char> copy(static_cast<char *>(std::malloc(static_cast<size_t>(cb) + 1)));
    if (!copy) {
        *pbNoMemory = true;
        return nullptr;
    }
    if (QLIBCUnicodeUTF8StrUpper(sz, copy.get(), cb + 1) != cb)
        return nullptr;
    return copy;
}

} // namespace

extern "C" int QLIBCFileLineMatch(const char *szLine, const char *szPattern, int flags)
{
    if (!szLine || !szPattern || flags < 0) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return 0;
    }
    if (szLine[0] == '#' || szLine[0] == ';')
        return 0;

    kit::MallocPtr<char> upperLine, upperPattern;
    const char *line = szLine;
    const char *pattern = szPattern;
    if (flags & QLIB_FILE_MATCH_NOCASE) {
        bool bNoMemory = false;
        upperLine = UpperCopy(szLine, &bNoMemory);
        if (upperLine)
            upperPattern = UpperCopy(szPattern, &bNoMemory);
        if (!upperPattern) {
            if (bNoMemory)
                QLIB_RECORD(QLIB_ERR_OUT_OF_MEMORY);
            return 0;
        }
        line = upperLine.get();
        pattern = upperPattern.get();
    }

    const size_t cchPattern = std::strlen(pattern);
    if (flags & QLIB_FILE_MATCH_PREFIX)
        return std::strncmp(line, pattern, cchPattern) == 0 ? 1 : 0;
    if (flags & QLIB_FILE_MATCH_SUFFIX) {
        const char *end = std::strrchr(line, '\n');
        if (!end)
            end = line + std::strlen(line);
        const size_t cchBefore = static_cast<size_t>(end - line);
        return cchBefore >= cchPattern && std::memcmp(end - cchPattern, pattern, cchPattern) == 0
                   ? 1
                   : 0;
    }
    return std::strstr(line, pattern) ? 1 : 0;
}
