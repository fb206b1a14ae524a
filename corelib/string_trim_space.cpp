#include <climits>
#include <cstdint>
#include <cstring>

#include "key_value_text.hpp"
#include "kit.hpp"
#include "qlibc_internal.hpp"

extern "C" int QLIBCStringTrimSpace(char *szSrc, char *szDst)
{
    if (!szSrc) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    const size_t len = std::strlen(szSrc);
    // Integers, not pointers, are compared: the two buffers may be unrelated objects.
    const uintptr_t src = reinterpret_cast<uintptr_t>(szSrc);
    const uintptr_t dst = reinterpret_cast<uintptr_t>(szDst);
    if (szDst && dst > src && dst <= src + len) {
        // Writing there would overrun text not yet read.
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (!szDst)
        szDst = szSrc;
    const std::string_view t = qlibc::kv::Trim({szSrc, len});
    std::memmove(szDst, t.data(), t.size());
    szDst[t.size()] = '\0';
    return t.size() > INT_MAX ? INT_MAX : static_cast<int>(t.size());
}
