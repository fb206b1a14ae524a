#include <cstdint>
#include <cstdlib>
#include <unicode/ustring.h>

#include "kit.hpp"
#include "qlibc_internal.hpp"

static_assert(sizeof(UChar) == sizeof(char16_t), "ICU's code unit is the header's char16_t");

extern "C" int QLIBCUnicodeUTF16StrUpper(const char16_t *pSrc, char16_t **ppDst, int cchDst)
{
    // ICU refuses a NULL destination with a capacity, so it is a bad argument here too.
    if (!pSrc || !ppDst || !*ppDst || cchDst <= 0) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = u_strToUpper(*ppDst, cchDst, pSrc, -1, "", &status);
    // A result of exactly cchDst units succeeds with a warning but has no room for its NUL.
    if (U_SUCCESS(status) && len < cchDst)
        return len;
    if (U_FAILURE(status) && status != U_BUFFER_OVERFLOW_ERROR) {
        QLIB_RECORD(QLIB_ERR_UNICODE_FAILED);
        return -1;
    }
    if (len >= INT32_MAX) {
        QLIB_RECORD(QLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    const int32_t cchNew = len + 1;
    auto *pNew = static_cast<char16_t *>(
        std::realloc(*ppDst, static_cast<size_t>(cchNew) * sizeof(char16_t)));
    if (!pNew) {
        QLIB_RECORD(QLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    *ppDst = pNew;
    // ICU does nothing when the status it is handed already holds a failure.
    status = U_ZERO_ERROR;
    len = u_strToUpper(pNew, cchNew, pSrc, -1, "", &status);
    if (U_FAILURE(status) || len >= cchNew) {
        QLIB_RECORD(QLIB_ERR_UNICODE_FAILED);
        return -1;
    }
    return len;
}
