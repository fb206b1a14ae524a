#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kit.hpp"
#include "qlibc_internal.hpp"

namespace {

constexpr size_t kSectionLineMax = 1024;

// getline's buffer, which it may replace on any call (the last one included): freed through
// whatever pointer it holds at the end.
struct LineBuffer {
    char *p = nullptr;
    size_t cb = 0;
    ~LineBuffer() { std::free(p); }
};

bool IsSection(const char *szLine, size_t cbLine)
{
    if (!szLine || szLine[0] != '[')
        return false;
    for (size_t i = cbLine; i-- > 1;) {
        const unsigned char c = static_cast<unsigned char>(szLine[i]);
        if (c == ']')
            return true;
        if (!std::isspace(c))
            return false;
    }
    return false;
}

} // namespace

extern "C" int QLIBCFileLineIsSection(const char *szLine, int cbLine)
{
    return cbLine > 0 && IsSection(szLine, static_cast<size_t>(cbLine)) ? 1 : 0;
}

extern "C" int QLIBCFileEnumSection(const char *szFile, STR_LIST **ppList)
{
    // The result is read from the list, so a missing list is refused before anything is opened.
    if (!szFile || !ppList || !*ppList) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    kit::UniqueFile file(std::fopen(szFile, "r"));
    if (!file) {
        QLIB_RECORD(QLIB_ERR_OPEN_FAILED);
        return -1;
    }
    // Whole lines of any length: a long ordinary line must not be read in pieces that might
    // look like sections.
    LineBuffer line;
    ssize_t cchLine;
    while ((cchLine = getline(&line.p, &line.cb, file.get())) >= 0) {
        if (!IsSection(line.p, static_cast<size_t>(cchLine)))
            continue;
        if (static_cast<size_t>(cchLine) >= kSectionLineMax)
            return -1;
        char buf[kSectionLineMax] = {};
        std::memcpy(buf, line.p, static_cast<size_t>(cchLine));
        QLIBCStringTrimSpace(buf, nullptr);
        // A NUL inside the line cuts the trimmed text before its ']': no name to take.
        char *open = std::strchr(buf, '[');
        char *close = std::strrchr(buf, ']');
        if (!open || !close || close < open)
            continue;
        *close = '\0';
        if (QLIBCListAppend(ppList, open + 1) < 0)
            return -1;
    }
    return (*ppList)->nItem;
}
