/*
 * Tests QLIBCUnicodeUTF8StrCaseCmp, which compares two UTF-8 strings by collation without regard
 * to case and gives -1, 0 or 1 in the cases shown; a null argument or ill-formed UTF-8 gives -2
 * with the reason recorded in the library's error state. QLIBCUnicodeOpenCollator returns one
 * collator kept for the process.
 */
#include <gtest/gtest.h>

#include <string>

#include "qlibc.h"

namespace {

struct CmpCase {
    const char *name;
    const char *a;
    const char *b;
    int result;
    int code; // 0: nothing recorded
};

void PrintTo(const CmpCase &c, std::ostream *os)
{
    *os << c.name;
}

class UnicodeCaseCmp : public ::testing::TestWithParam<CmpCase> {};

TEST_P(UnicodeCaseCmp, Collates)
{
    const CmpCase &c = GetParam();
    // Cleared first, so code 0 means this call recorded nothing.
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QLIBCUnicodeUTF8StrCaseCmp(c.a, c.b), c.result);
    EXPECT_EQ(QLIBCErrorGetCode(), c.code);
    if (c.code) {
        EXPECT_STREQ(QLIBCErrorGetFile(), "unicode_utf8str_case_cmp.cpp");
    }
}

// Case and the sharp s against "SS" are ignored, but an accent is not: the accented e sorts after
// "e" instead of equalling it.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnicodeCaseCmp,
    ::testing::Values(
        CmpCase{"EqualIgnoringCase", "abc", "ABC", 0, 0}, CmpCase{"Less", "a", "b", -1, 0},
        CmpCase{"GreaterAcrossCase", "b", "A", 1, 0},
        CmpCase{"SharpSEqualsSS",
                "stra\xC3\x9F"
                "e",
                "STRASSE", 0, 0},
        CmpCase{"AccentedEqualIgnoringCase", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", 0, 0},
        // The collator, not the bytes, decides: precomposed and decomposed forms are equal.
        CmpCase{"CanonicallyEquivalent", "\xC3\x89", "E\xCC\x81", 0, 0},
        CmpCase{"AccentSortsAfterBase", "e", "\xC3\xA9", -1, 0},
        CmpCase{"EmptyFirst", "", "a", -1, 0}, CmpCase{"BothEmpty", "", "", 0, 0},
        CmpCase{"NullFirst", nullptr, "a", -2, QLIB_ERR_BAD_PARAMETERS},
        CmpCase{"NullSecond", "a", nullptr, -2, QLIB_ERR_BAD_PARAMETERS},
        CmpCase{"IllFormedFirst", "a\xC3", "a", -2, QLIB_ERR_UNICODE_FAILED},
        CmpCase{"IllFormedSecond", "a", "\xC0\x80", -2, QLIB_ERR_UNICODE_FAILED}),
    [](const auto &info) { return std::string(info.param.name); });

// The second call returns the first call's pointer rather than opening another.
TEST(UnicodeOpenCollator, OpensOnceForTheProcess)
{
    UCollator *first = QLIBCUnicodeOpenCollator();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(QLIBCUnicodeOpenCollator(), first);
}

} // namespace
