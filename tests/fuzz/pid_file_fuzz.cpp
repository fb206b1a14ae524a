// The pid-file reader on arbitrary files. Its answer must be what a 32-bit "%u" read gives for
// the file's first word, except that a number "%u" would wrap is refused: a corrupt file must
// never name a pid it does not hold (pid 1 above all).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_files.hpp"
#include "qlibc.h"

namespace {

// The expected answer, worked out on the text with no arithmetic that could overflow.
int64_t Expected(const std::string &text)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    size_t first = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
        ++i;
    if (i == first)
        return 0;
    std::string digits = text.substr(first, i - first);
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    // More than ten significant digits is beyond 32 bits whatever they are.
    if (digits.size() > 10)
        return -1;
    const uint64_t magnitude = digits.empty() ? 0 : std::stoull(digits);
    if (magnitude > UINT32_MAX || (negative && magnitude > 0x80000000u))
        return -1;
    const int64_t value = negative ? -static_cast<int64_t>(magnitude) : magnitude;
    // A positive value beyond INT32_MAX reads back as the negative int of its bits.
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string path = fuzz::WriteScratch("pid", data, size);
    if (QLIBCProcReadPidFile(path.c_str()) != Expected(text))
        std::abort();
    return 0;
}
