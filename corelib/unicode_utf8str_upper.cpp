/*
 * Uppercases UTF-8 text by way of UTF-16. UpperUTF16FromUTF8 converts to UTF-16 and uppercases
 * with QLIBCUnicodeUTF16StrUpper, which may grow the buffer; QLIBCUnicodeUTF8StrUpper converts
 * that back to UTF-8 and copies it out only when it fits. Every capacity goes through AllocUnits,
 * computed in 64 bits.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unicode/ustring.h>

#include "kit.hpp"
#include "qlibc_internal.hpp"
#include "unicode_internal.hpp"

namespace {

// Capacities are computed wide: near INT32_MAX the documented formulas would wrap into a small
// buffer. ICU capacities are 32-bit, so anything larger is out of memory.
template <typename T> kit::MallocPtr<T> AllocUnits(int64_t cUnits)
{
    if (cUnits > INT32_MAX)
        return nullptr;
    return kit::MallocPtr<T>(
        static_cast<T *>(std::malloc(static_cast<size_t>(cUnits) * sizeof(T))));
}

} // namespace

namespace qlibc::unicode {

int UpperUTF16FromUTF8(const char *szSrc, kit::MallocPtr<char16_t> *pUpper, int *pCode)
{
    // Twice the byte count plus one for the NUL: a 3-byte input gets 7 units.
    const int64_t cchUtf16 = 2 * static_cast<int64_t>(std::strlen(szSrc)) + 1;
    auto utf16 = AllocUnits<char16_t>(cchUtf16);
    if (!utf16) {
        *pCode = QLIB_ERR_OUT_OF_MEMORY;
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = 0;
    u_strFromUTF8(utf16.get(), static_cast<int32_t>(cchUtf16), &n, szSrc, -1, &status);
    if (U_FAILURE(status)) {
        *pCode = QLIB_ERR_UNICODE_FAILED;
        return -1;
    }
    // n excludes the NUL; if twice n plus one is too small for the uppercased text, the callee
    // reallocates.
    const int64_t cchUpper = 2 * int64_t{n} + 1;
    auto upper = AllocUnits<char16_t>(cchUpper);
    if (!upper) {
        *pCode = QLIB_ERR_OUT_OF_MEMORY;
        return -1;
    }
    // The buffer may be replaced; whichever one it names on return is ours to free.
    char16_t *raw = upper.release();
    const int m = QLIBCUnicodeUTF16StrUpper(utf16.get(), &raw, static_cast<int>(cchUpper));
    upper.reset(raw);
    if (m < 0) {
        *pCode = 0;
        return -1;
    }
    *pUpper = std::move(upper);
    return m;
}

} // namespace qlibc::unicode

extern "C" int QLIBCUnicodeUTF8StrUpper(const char *szSrc, char *szDst, int cbDst)
{
    if (!szSrc || cbDst < 0 || (cbDst > 0 && !szDst)) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    // Empty input gives an empty result with no allocation.
    if (*szSrc == '\0') {
        if (cbDst != 0)
            *szDst = '\0';
        return 0;
    }
    kit::MallocPtr<char16_t> upper;
    int code = 0;
    const int m = qlibc::unicode::UpperUTF16FromUTF8(szSrc, &upper, &code);
    if (m < 0) {
        if (code != 0)
            QLIB_RECORD(code);
        return -1;
    }
    // Six bytes per UTF-16 unit plus the NUL: for m = 4, 25 bytes.
    const int64_t cbUtf8 = 6 * int64_t{m} + 1;
    auto utf8 = AllocUnits<char>(cbUtf8);
    if (!utf8) {
        QLIB_RECORD(QLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = 0;
    u_strToUTF8(utf8.get(), static_cast<int32_t>(cbUtf8), &len, upper.get(), -1, &status);
    if (U_FAILURE(status)) {
        QLIB_RECORD(QLIB_ERR_UNICODE_FAILED);
        return -1;
    }
    if (cbDst > 0) {
        // A result that does not fit leaves an empty string, yet len is still returned, so len >=
        // cbDst shows the caller it was cut.
        if (len < cbDst)
            std::memcpy(szDst, utf8.get(), static_cast<size_t>(len) + 1);
        else
            *szDst = '\0';
    }
    return len;
}
