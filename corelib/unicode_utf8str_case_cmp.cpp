/*
 * Compares two UTF-8 strings without regard to case: both are uppercased into UTF-16, then ordered
 * by the shared collator opened on the root locale; -2 reports any failure.
 */
#include <unicode/ucol.h>

#include "kit.hpp"
#include "qlibc_internal.hpp"
#include "unicode_internal.hpp"

extern "C" int QLIBCUnicodeUTF8StrCaseCmp(const char *szA, const char *szB)
{
    if (!szA || !szB) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -2;
    }
    UCollator *pColl = QLIBCUnicodeOpenCollator();
    if (!pColl)
        return -2;
    kit::MallocPtr<char16_t> upperA;
    kit::MallocPtr<char16_t> upperB;
    int code = 0;
    if (qlibc::unicode::UpperUTF16FromUTF8(szA, &upperA, &code) < 0 ||
        qlibc::unicode::UpperUTF16FromUTF8(szB, &upperB, &code) < 0) {
        // A zero code means the uppercasing step has already recorded its own error.
        if (code != 0)
            QLIB_RECORD(code);
        return -2;
    }
    switch (ucol_strcoll(pColl, upperA.get(), -1, upperB.get(), -1)) {
    case UCOL_LESS:
        return -1;
    case UCOL_EQUAL:
        return 0;
    default:
        return 1;
    }
}
