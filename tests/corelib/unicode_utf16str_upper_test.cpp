/*
 * Tests QLIBCUnicodeUTF16StrUpper, which upper-cases a NUL-terminated UTF-16 string into the
 * caller's heap buffer of cch units and returns the result's length in units. When the result and
 * its NUL need more than cch units it puts a larger buffer behind the handle, as the growth cases
 * check, so HeapUnits frees whatever pointer is found there after the call. Null pointers and a
 * capacity below 1 are refused with -1 and QLIB_ERR_BAD_PARAMETERS.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "qlibc.h"

namespace {

// A malloc'd UTF-16 buffer of n units, freed through whatever pointer it holds at the end.
struct HeapUnits {
    // Left uninitialised by malloc, so the function must write the terminator itself.
    explicit HeapUnits(size_t n) : p(static_cast<char16_t *>(std::malloc(n * sizeof(char16_t)))) {}
    ~HeapUnits() { std::free(p); }
    char16_t *p;
};

struct GrowCase {
    const char *name;
    const char16_t *src;
    int cch;
    int result;
    std::u16string expected;
};

void PrintTo(const GrowCase &c, std::ostream *os)
{
    *os << c.name;
}

class UnicodeUTF16Upper : public ::testing::TestWithParam<GrowCase> {};

TEST_P(UnicodeUTF16Upper, ResultInTheCallersBuffer)
{
    const GrowCase &c = GetParam();
    // Capacity of exactly cch units, the size passed to the call.
    HeapUnits buf(static_cast<size_t>(c.cch));
    ASSERT_NE(buf.p, nullptr);
    EXPECT_EQ(QLIBCUnicodeUTF16StrUpper(c.src, &buf.p, c.cch), c.result);
    // Read through buf.p after the call, so a grown buffer is the one checked.
    EXPECT_EQ(std::u16string(buf.p), c.expected);
}

// A result fits only with one unit to spare: Fits has 4 units for 3 letters and the NUL, while
// SharpSGrows needs 3 units for "SS" and the NUL but has 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnicodeUTF16Upper,
    ::testing::Values(GrowCase{"Fits", u"abc", 4, 3, u"ABC"},
                      GrowCase{"GrowsFromOneUnit", u"abcdef", 1, 6, u"ABCDEF"},
                      // Exactly the capacity: no room for the NUL, so it grows too.
                      GrowCase{"ExactlyFull", u"ab", 2, 2, u"AB"},
                      GrowCase{"SharpSGrows", u"\u00DF", 2, 2, u"SS"},
                      GrowCase{"GreekTriples", u"\u0390", 3, 3, u"\u0399\u0308\u0301"},
                      GrowCase{"Empty", u"", 1, 0, u""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(UnicodeUTF16Upper, BadArguments)
{
    HeapUnits buf(4);
    // A null buffer behind a valid handle; the last check shows the refusal left it null.
    char16_t *none = nullptr;
    struct {
        const char *name;
        const char16_t *src;
        char16_t **ppDst;
        int cch;
    } cases[] = {{"NullSource", nullptr, &buf.p, 4},
                 {"NullHandle", u"a", nullptr, 4},
                 {"NullBuffer", u"a", &none, 4},
                 {"ZeroCapacity", u"a", &buf.p, 0},
                 {"NegativeCapacity", u"a", &buf.p, -3}};
    for (const auto &c : cases) {
        // Cleared before each case, so the code read afterwards is the one this call recorded.
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCUnicodeUTF16StrUpper(c.src, c.ppDst, c.cch), -1) << c.name;
        EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS) << c.name;
        EXPECT_STREQ(QLIBCErrorGetFile(), "unicode_utf16str_upper.cpp") << c.name;
    }
    EXPECT_EQ(none, nullptr);
}

} // namespace
