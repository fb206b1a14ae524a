// The checksum-list line parser on arbitrary lists, cut into lines as the verification reads
// them (at most 511 bytes). Parsed fields must fit their buffers and hold no blank or line end;
// a trailer written from the totals of the lines parsed so far must match them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "checksum_list_line.hpp"
#include "kit_text.hpp"

namespace {

using namespace qlibc::checksum;

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

void CheckField(const char *field, size_t limit)
{
    const void *end = std::memchr(field, '\0', limit + 1);
    Check(end != nullptr && end != field);
    for (const char *p = field; *p; ++p)
        Check(!IsBlank(*p) && !EndsLine(*p));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    Totals totals;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t lineFeed = text.find('\n', pos);
        const size_t toEnd = (lineFeed == std::string::npos ? text.size() : lineFeed + 1) - pos;
        const size_t length = std::min<size_t>(toEnd, 511);
        char line[512];
        text.copy(line, length, pos);
        line[length] = '\0';
        pos += length;

        if (IsEmptyLine(line))
            continue;
        if (line[0] == '#') {
            (void)TrailerMatches(line + 1, totals);
            continue;
        }
        DataLine d;
        std::memset(&d, 0x5a, sizeof d);
        if (!ParseDataLine(line, &d))
            continue;
        CheckField(d.crc, kNumberLimit);
        CheckField(d.size, kNumberLimit);
        CheckField(d.path, kPathLimit);
        CheckField(d.offset, kNumberLimit);
        CheckField(d.sum, kNumberLimit);
        totals.sizes += static_cast<uint32_t>(kit::ToInt32(d.size));
        totals.offsets += static_cast<uint32_t>(kit::ToInt32(d.offset));
        totals.sums += static_cast<uint32_t>(kit::ToInt32(d.sum));

        char trailer[64];
        std::snprintf(trailer, sizeof trailer, "\tQeltcksum %d %d %d",
                      static_cast<int32_t>(totals.sizes), static_cast<int32_t>(totals.offsets),
                      static_cast<int32_t>(totals.sums));
        Check(TrailerMatches(trailer, totals));
    }
    return 0;
}
