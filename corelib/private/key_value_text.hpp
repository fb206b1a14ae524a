// The text rules of key=value lines, shared by the trimming, matching, reading and rewriting
// modules so that all of them agree on what a key and a value are.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/types.h>

namespace qlibc::kv {

// Only these four are blanks; vertical tab and form feed are kept as text.
constexpr bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Blanks off both ends, then one pair of surrounding double quotes (two distinct characters).
constexpr std::string_view Trim(std::string_view s)
{
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    if (e - b >= 2 && s[b] == '"' && s[e - 1] == '"') {
        ++b;
        --e;
    }
    return s.substr(b, e - b);
}

// An entry line cut as the token splitter cuts it over "=": the key text is the first non-empty
// piece; the value text follows the "=" that ends it, up to the line feed.
struct Entry {
    std::string_view key;         // untrimmed, may still hold the line end when there is no "="
    const char *keyEnd = nullptr; // where the key text stops in the line
    bool hasValue = false;
    std::string_view value; // untrimmed
};

// False for a comment line ('#' or ';' in the first column) and a line with no key text.
inline bool SplitEntry(const char *line, Entry &out)
{
    if (line[0] == '#' || line[0] == ';')
        return false;
    const char *p = line;
    while (*p == '=')
        ++p;
    if (*p == '\0')
        return false;
    const char *eq = std::strchr(p, '=');
    out.key = eq ? std::string_view(p, eq - p) : std::string_view(p);
    out.keyEnd = eq ? eq : p + out.key.size();
    out.hasValue = false;
    out.value = {};
    if (eq) {
        const char *v = eq + 1;
        const char *lf = std::strchr(v, '\n');
        out.value = lf ? std::string_view(v, lf - v) : std::string_view(v);
        out.hasValue = !out.value.empty();
    }
    return true;
}

// True when the line is an entry whose trimmed key text is szKey, byte for byte.
inline bool EntryHasKey(const char *line, const char *szKey, Entry &out)
{
    return SplitEntry(line, out) && Trim(out.key) == std::string_view(szKey);
}

// Whole lines of any length through getline; the buffer is freed on scope exit. A read that
// ends early is told apart from the end of the file, so it is never taken for a shorter file.
class LineReader {
  public:
    explicit LineReader(FILE *fp) : fp_(fp) {}
    ~LineReader() { std::free(buf_); }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // The next line's length with its line end, or -1 at the end or on failure (see error()).
    ssize_t next()
    {
        errno = 0;
        ssize_t n = ::getline(&buf_, &cap_, fp_);
        if (n < 0)
            error_ = errno == ENOMEM ? ENOMEM : std::ferror(fp_) ? (errno ? errno : EIO) : 0;
        return n;
    }
    char *line() const { return buf_; }
    // 0 after the end of the file, ENOMEM when a line did not fit in memory, else the read's errno.
    int error() const { return error_; }

  private:
    FILE *fp_;
    char *buf_ = nullptr;
    size_t cap_ = 0;
    int error_ = 0;
};

} // namespace qlibc::kv
