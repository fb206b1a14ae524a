// The key=value reader, the rewrite and the trimming on arbitrary files. The first input byte
// picks the key, a second key whose value must survive the rewrite, and the reading mode; the
// rest is the file.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_files.hpp"
#include "qlibc.h"

namespace {

const char *const kKeys[] = {"key", "unique", "majorversion", "k"};

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

// The value as read (result and text), or the result alone when it is not positive.
std::string Read(const std::string &path, const char *key, int flags)
{
    char value[64];
    std::memset(value, 0x5a, sizeof value);
    const int measured = QLIBCFileGetKeyValue(path.c_str(), key, nullptr, 0, flags);
    const int r = QLIBCFileGetKeyValue(path.c_str(), key, value, sizeof value, flags);
    Check(measured >= 0); // a readable regular file is never a failure
    if (measured > static_cast<int>(sizeof value)) {
        Check(r == -1 && QLIBCErrorGetCode() == QLIB_ERR_VALUE_TOO_LONG);
        for (char c : value)
            Check(c == 0x5a); // no part of a value that does not fit
        return "too long " + std::to_string(measured);
    }
    Check(r == measured);
    if (r == 0)
        return "absent";
    Check(std::strlen(value) + 1 == static_cast<size_t>(r));
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const char *key = kKeys[data[0] % 4];
    const char *other = kKeys[(data[0] >> 2) % 4];
    const int flags = (data[0] >> 4) & QLIB_FILE_KEY_LAST;
    const std::string path = fuzz::WriteScratch("conf", data + 1, size - 1);

    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const int trimmed = QLIBCStringTrimSpace(text.data(), nullptr);
    Check(trimmed >= 0 && static_cast<size_t>(trimmed) == std::strlen(text.c_str()));

    (void)Read(path, key, flags);
    const std::string otherBefore = Read(path, other, 0);

    // After a rewrite the key reads back in both modes and another key keeps its value.
    Check(QLIBCFileSetKeyValue(path.c_str(), key, "v1", nullptr) == 1);
    Check(Read(path, key, 0) == "v1");
    Check(Read(path, key, QLIB_FILE_KEY_LAST) == "v1");
    if (std::strcmp(key, other) != 0)
        Check(Read(path, other, 0) == otherBefore);
    return 0;
}
