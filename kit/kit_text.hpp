// One helper for each small job on text, numbers, paths, directories and shell words, shared by
// our three components so that each rule is written once.
#pragma once

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <string>
#include <string_view>

namespace kit {

// As strtol reads on the 32-bit target: leading blanks and a sign, digits up to the first other
// character, 0 without digits, saturated at the int32 limits. errno is left as it was.
inline int32_t ToInt32(const char *szText)
{
    int saved = errno;
    long long v = std::strtoll(szText, nullptr, 10);
    errno = saved;
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

// "%s/%s" into a buffer; false when it would be cut, which would name another file.
inline bool JoinPath(char *szOut, size_t cbOut, const char *szDir, const char *szName)
{
    int n = std::snprintf(szOut, cbOut, "%s/%s", szDir, szName);
    return n >= 0 && static_cast<size_t>(n) < cbOut;
}
template <size_t N> bool JoinPath(char (&szOut)[N], const char *szDir, const char *szName)
{
    return JoinPath(szOut, N, szDir, szName);
}

// Copies text into a fixed record field, cut to the field's size less one, always terminated.
inline void CopyField(char *szField, size_t cbField, std::string_view text)
{
    if (cbField == 0)
        return;
    size_t n = text.size() < cbField - 1 ? text.size() : cbField - 1;
    text.copy(szField, n);
    szField[n] = '\0';
}
template <size_t N> void CopyField(char (&szField)[N], std::string_view text)
{
    CopyField(szField, N, text);
}

struct DirCloser {
    void operator()(DIR *pDir) const noexcept
    {
        int saved = errno;
        ::closedir(pDir);
        errno = saved;
    }
};
// A directory stream closed on scope exit.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// The text as one word of the shell: single-quoted, each embedded quote written as '\''. Blanks,
// quotes, "$(...)" and ";" in a path can then never change a command.
inline std::string ShellQuote(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

} // namespace kit
