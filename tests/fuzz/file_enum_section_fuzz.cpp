// The section lister on arbitrary files, the list it fills, and the line matcher on arbitrary
// lines and patterns. The first input byte picks the matcher's flags; the rest is the file.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_files.hpp"
#include "qlibc.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

// What the matcher must answer for byte comparisons.
int ExpectedMatch(std::string_view line, std::string_view pattern, int flags)
{
    line = line.substr(0, line.find('\0'));
    pattern = pattern.substr(0, pattern.find('\0'));
    if (!line.empty() && (line[0] == '#' || line[0] == ';'))
        return 0;
    if (flags & QLIB_FILE_MATCH_PREFIX)
        return line.substr(0, pattern.size()) == pattern;
    if (flags & QLIB_FILE_MATCH_SUFFIX) {
        const size_t end =
            line.rfind('\n') == std::string_view::npos ? line.size() : line.rfind('\n');
        return end >= pattern.size() &&
               line.substr(end - pattern.size(), pattern.size()) == pattern;
    }
    return line.find(pattern) != std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int flags = data[0] & (QLIB_FILE_MATCH_PREFIX | QLIB_FILE_MATCH_SUFFIX);
    const bool bNoCase = data[0] & 1;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::string path = fuzz::WriteScratch("sections", data + 1, size - 1);

    STR_LIST *pList = QLIBCListAlloc(0);
    Check(pList != nullptr);
    const int r = QLIBCFileEnumSection(path.c_str(), &pList);
    Check(r == -1 || r == pList->nItem);
    std::string joined(static_cast<size_t>(size) + 1, '\0');
    // Every name is text of the file, so all of them joined fit in its size.
    Check(QLIBCListDump2Str(pList, "", joined.data(), static_cast<int>(joined.size())) >= 0);
    for (int i = 0; i < pList->nItem; i++) {
        const char *name = QLIBCListGet(pList, i);
        Check(name && std::strlen(name) < 1024 && text.find(name) != std::string::npos);
    }
    QLIBCListFree(pList);

    // The file's first line against the rest as the pattern.
    const size_t cut = text.find('\n');
    const std::string line = text.substr(0, cut == std::string::npos ? text.size() : cut + 1);
    const std::string pattern = cut == std::string::npos ? "" : text.substr(cut + 1);
    const int m = QLIBCFileLineMatch(line.c_str(), pattern.c_str(),
                                     flags | (bNoCase ? QLIB_FILE_MATCH_NOCASE : 0));
    Check(m == 0 || m == 1);
    if (!bNoCase)
        Check(m == ExpectedMatch(line, pattern, flags));
    return 0;
}
