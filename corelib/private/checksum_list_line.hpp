// Lines of checksum lists, shared by the verification and the fuzz target of its parser.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qlibc::checksum {

inline constexpr size_t kNumberLimit = 15; // characters of a crc, size, offset code or sum
inline constexpr size_t kPathLimit = 255;

inline bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}
// A carriage return ends a line like a line feed, so lists written with CRLF verify.
inline bool EndsLine(char c)
{
    return c == '\0' || c == '\n' || c == '\r';
}
inline bool IsEmptyLine(const char *line)
{
    return EndsLine(line[0]);
}

// Reads blank-separated fields of one line. A field longer than its limit is cut there and
// the rest of it becomes the next field, as with scanf's "%15s".
class FieldReader {
  public:
    explicit FieldReader(const char *line) : p_(line) {}

    // Copies the next field (at most limit characters) into out[limit + 1]; false at the
    // end of the line.
    bool Next(char *out, size_t limit)
    {
        while (IsBlank(*p_))
            ++p_;
        if (EndsLine(*p_))
            return false;
        size_t n = 0;
        while (n < limit && !EndsLine(*p_) && !IsBlank(*p_))
            out[n++] = *p_++;
        out[n] = '\0';
        return true;
    }

  private:
    const char *p_;
};

struct DataLine {
    char crc[kNumberLimit + 1];
    char size[kNumberLimit + 1];
    char path[kPathLimit + 1];
    char offset[kNumberLimit + 1];
    char sum[kNumberLimit + 1];
};

// The three totals a trailer holds, wrapping like the 32-bit sums of the target.
struct Totals {
    uint32_t sizes = 0;
    uint32_t offsets = 0;
    uint32_t sums = 0;
};

// The five fields of a data line; false when the line ends before the fifth.
bool ParseDataLine(const char *line, DataLine *d);
// Whether the text after a trailer's "#" holds the tag and the three totals, in this order.
bool TrailerMatches(const char *afterHash, const Totals &totals);

} // namespace qlibc::checksum
