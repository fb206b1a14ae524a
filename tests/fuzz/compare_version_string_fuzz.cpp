// Version strings for the ordering: two strings split at the first NUL byte.
#include <cstddef>
#include <cstdint>
#include <string>

#include "updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t cut = input.find('\0');
    const std::string first = input.substr(0, cut);
    const std::string second = cut == std::string::npos ? "" : input.substr(cut + 1);
    const int r = CompareVersionString(first.c_str(), second.c_str());
    if (r < -1 || r > 1 || CompareVersionString(first.c_str(), first.c_str()) != 0)
        __builtin_trap();
    return 0;
}
