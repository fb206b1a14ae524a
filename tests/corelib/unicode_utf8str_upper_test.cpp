/*
 * Tests QLIBCUnicodeUTF8StrUpper, which upper-cases UTF-8 text into a buffer of cbDst bytes and
 * returns the result's length in bytes without its NUL, whether or not it was stored. A size of 0
 * only measures, with or without a buffer; a result that does not fit with its NUL leaves an empty
 * string. A null source, a negative size, a size without a buffer and ill-formed UTF-8 give -1,
 * recorded in the library's error state as a bad parameter or a failed conversion.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qlibc.h"

namespace {

struct UpperCase {
    const char *name;
    const char *src;
    int cbDst;
    bool nullDst;
    int result;
    const char *dst; // expected szDst; nullptr: untouched
    int code;        // 0: nothing recorded
};

void PrintTo(const UpperCase &c, std::ostream *os)
{
    *os << c.name;
}

class UnicodeUTF8Upper : public ::testing::TestWithParam<UpperCase> {};

TEST_P(UnicodeUTF8Upper, Converts)
{
    const UpperCase &c = GetParam();
    char buf[64];
    // 63 'z' bytes and a NUL: the picture of a buffer the call did not touch.
    std::memset(buf, 'z', sizeof buf);
    buf[sizeof buf - 1] = '\0';
    const std::string untouched = buf;
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QLIBCUnicodeUTF8StrUpper(c.src, c.nullDst ? nullptr : buf, c.cbDst), c.result);
    // A null expectation means the buffer must still hold the 'z' bytes.
    EXPECT_EQ(std::string(buf), c.dst ? std::string(c.dst) : untouched);
    EXPECT_EQ(QLIBCErrorGetCode(), c.code);
    if (c.code) {
        EXPECT_STREQ(QLIBCErrorGetFile(), "unicode_utf8str_upper.cpp");
    }
}

// AccentedLatin is 8 bytes before and after: three 2-byte letters, "t" and a space. The Greek
// letter's 6-byte result needs 7 bytes with the NUL, so a size of 6 leaves an empty string while
// still returning 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnicodeUTF8Upper,
    ::testing::Values(
        UpperCase{"Ascii", "abc", 4, false, 3, "ABC", 0},
        UpperCase{"NoRoomForTheNul", "abc", 3, false, 3, "", 0},
        UpperCase{"MeasureOnly", "abc", 0, true, 3, nullptr, 0},
        UpperCase{"MeasureLeavesTheBuffer", "abc", 0, false, 3, nullptr, 0},
        UpperCase{"AccentedLatin", "\xC3\xA9t\xC3\xA9 \xC3\xA0", 16, false, 8,
                  "\xC3\x89T\xC3\x89 \xC3\x80", 0},
        UpperCase{"SharpS", "\xC3\x9F", 3, false, 2, "SS", 0},
        UpperCase{"LigatureGrows", "\xEF\xAC\x83", 4, false, 3, "FFI", 0},
        UpperCase{"DotlessIShrinks", "\xC4\xB1", 4, false, 1, "I", 0},
        // One character of 2 bytes becomes three of 6: the upper-casing must grow its buffer.
        UpperCase{"GreekGrowsThreefold", "\xCE\x90", 7, false, 6, "\xCE\x99\xCC\x88\xCC\x81", 0},
        UpperCase{"GreekDoesNotFit", "\xCE\x90", 6, false, 6, "", 0},
        UpperCase{"Empty", "", 5, false, 0, "", 0},
        UpperCase{"EmptyMeasured", "", 0, true, 0, nullptr, 0},
        UpperCase{"NullSource", nullptr, 4, false, -1, nullptr, QLIB_ERR_BAD_PARAMETERS},
        UpperCase{"NegativeSize", "abc", -1, false, -1, nullptr, QLIB_ERR_BAD_PARAMETERS},
        UpperCase{"SizeWithoutBuffer", "abc", 5, true, -1, nullptr, QLIB_ERR_BAD_PARAMETERS},
        UpperCase{"TruncatedSequence", "a\xC3", 8, false, -1, nullptr, QLIB_ERR_UNICODE_FAILED},
        UpperCase{"EncodedSurrogate", "\xED\xA0\x80", 8, false, -1, nullptr,
                  QLIB_ERR_UNICODE_FAILED},
        UpperCase{"OverlongNul", "a\xC0\x80", 8, false, -1, nullptr, QLIB_ERR_UNICODE_FAILED}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(UnicodeUTF8Upper, LongTextOfGrowingCharacters)
{
    // Many characters that triple: the measured length, not the source length, sizes the copy.
    std::string src;
    // 500 pairs of 4 source bytes, 2000 in all, become 500 times 8 = 4000 bytes, twice the source.
    for (int i = 0; i < 500; i++)
        src += "\xCE\x90\xC3\x9F";
    std::string expected;
    for (int i = 0; i < 500; i++)
        expected += "\xCE\x99\xCC\x88\xCC\x81SS";
    // Null buffer and size 0 only measure; the length must be right before the copy is tried.
    ASSERT_EQ(QLIBCUnicodeUTF8StrUpper(src.c_str(), nullptr, 0), static_cast<int>(expected.size()));
    // Exactly the length plus one for the NUL, filled with 'z' so a missing terminator shows.
    std::string out(expected.size() + 1, 'z');
    EXPECT_EQ(QLIBCUnicodeUTF8StrUpper(src.c_str(), out.data(), static_cast<int>(out.size())),
              static_cast<int>(expected.size()));
    EXPECT_STREQ(out.c_str(), expected.c_str());
}

} // namespace
