/*
 * Tests two string helpers. QLIBCStringTrimSpace drops leading and trailing spaces, tabs, CR and
 * LF, then one pair of double quotes enclosing what is left, and returns the new length; it writes
 * the result over the source when the destination is null or the source itself, and otherwise into
 * the destination, leaving the source as it was. QLIBCStringNextToken returns the next token at a
 * cursor it advances, skipping runs of delimiters, and sets the cursor to null once no token is
 * left.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qlibc.h"

namespace {

struct TrimCase {
    const char *name;
    const char *in;
    const char *out;
};

void PrintTo(const TrimCase &c, std::ostream *os)
{
    *os << c.name;
}

class TrimSpace : public ::testing::TestWithParam<TrimCase> {};

// Every case is run in place and into a separate buffer: both must give the same text.
TEST_P(TrimSpace, InPlaceAndIntoOtherBuffer)
{
    const TrimCase &c = GetParam();
    // The expected return value is the length of the expected text, e.g. 1 for "x" from " \t\"x\"
    // \n".
    const int want = static_cast<int>(std::strlen(c.out));

    std::string inPlace = c.in;
    EXPECT_EQ(QLIBCStringTrimSpace(inPlace.data(), nullptr), want);
    EXPECT_STREQ(inPlace.c_str(), c.out);

    std::string same = c.in;
    EXPECT_EQ(QLIBCStringTrimSpace(same.data(), same.data()), want);
    EXPECT_STREQ(same.c_str(), c.out);

    std::string src = c.in;
    // Filled with 'Z' and no NUL, so the string check passes only if the function terminates dst
    // itself.
    std::vector<char> dst(src.size() + 1, 'Z');
    EXPECT_EQ(QLIBCStringTrimSpace(src.data(), dst.data()), want);
    EXPECT_STREQ(dst.data(), c.out);
    // Writing elsewhere must leave the source unchanged.
    EXPECT_EQ(src, c.in);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrimSpace,
    ::testing::Values(TrimCase{"BlanksAndQuotes", " \t\"x\" \n", "x"},
                      TrimCase{"LoneQuoteStays", "\"", "\""},
                      TrimCase{"TwoQuotesGiveEmpty", "\"\"", ""},
                      TrimCase{"BlanksInsideQuotesStay", "\" x \"", " x "},
                      TrimCase{"OnlyOnePairOfQuotes", "\"\"x\"\"", "\"x\""},
                      TrimCase{"QuoteOnOneSideStays", "\"abc", "\"abc"},
                      TrimCase{"CarriageReturnIsBlank", "v\r\n", "v"},
                      TrimCase{"VerticalTabAndFormFeedAreText", "\v x \f", "\v x \f"},
                      TrimCase{"AllBlank", " \t\r\n ", ""}, TrimCase{"Empty", "", ""},
                      TrimCase{"InnerBlanksStay", "  a  b  ", "a  b"}),
    [](const auto &info) { return std::string(info.param.name); });

// A null source, and a destination starting anywhere inside the source up to its terminator, are
// refused with -1 and QLIB_ERR_BAD_PARAMETERS.
TEST(TrimSpaceRefuses, NullSourceAndDestinationInsideSource)
{
    QLIBCErrorSet(0x1234, "sentinel", 1);
    EXPECT_EQ(QLIBCStringTrimSpace(nullptr, nullptr), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    EXPECT_STREQ(QLIBCErrorGetFile(), "string_trim_space.cpp");

    char text[] = "  abc  ";
    // Offsets 1, 4 and 7, the terminator of the 7-character text: the start, the middle and the
    // end of the source are all tried.
    for (size_t off : {size_t{1}, size_t{4}, std::strlen(text)}) {
        QLIBCErrorSet(0x1234, "sentinel", 1);
        EXPECT_EQ(QLIBCStringTrimSpace(text, text + off), -1) << "offset " << off;
        EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
        EXPECT_STREQ(text, "  abc  ") << "nothing is written";
    }
}

TEST(TrimSpace, DestinationBeforeSourceOverlapping)
{
    char buf[] = "xx  abc ";
    // buf + 2 holds "  abc "; the trimmed "abc", length 3, lands at buf although the two ranges
    // share bytes.
    EXPECT_EQ(QLIBCStringTrimSpace(buf + 2, buf), 3);
    EXPECT_STREQ(buf, "abc");
}

TEST(NextToken, SkipsEmptyPieces)
{
    // Leading and doubled '=' yield no empty tokens: the calls give "a", then "b", and the cursor
    // becomes null after the last token.
    char text[] = "==a==b";
    char *cursor = text;
    EXPECT_STREQ(QLIBCStringNextToken(&cursor, "="), "a");
    EXPECT_STREQ(QLIBCStringNextToken(&cursor, "="), "b");
    EXPECT_EQ(cursor, nullptr);
    // A null cursor marks a finished walk, so a further call returns null.
    EXPECT_EQ(QLIBCStringNextToken(&cursor, "="), nullptr);
}

TEST(NextToken, TrailingDelimiterAndSeveralDelimiters)
{
    char text[] = "a=";
    char *cursor = text;
    EXPECT_STREQ(QLIBCStringNextToken(&cursor, "="), "a");
    // After "a" the cursor points past the '=' at the empty rest, so only the next call finds that
    // no token is left.
    EXPECT_NE(cursor, nullptr);
    EXPECT_EQ(QLIBCStringNextToken(&cursor, "="), nullptr);
    EXPECT_EQ(cursor, nullptr);

    char words[] = " one,,two ";
    cursor = words;
    // Either delimiter ends a token; the cursor stops after the one that ended "one", and the next
    // call skips the ',' before "two".
    EXPECT_STREQ(QLIBCStringNextToken(&cursor, ", "), "one");
    EXPECT_STREQ(cursor, ",two ") << "the cursor stops just past the delimiter";
    EXPECT_STREQ(QLIBCStringNextToken(&cursor, ", "), "two");
    EXPECT_EQ(QLIBCStringNextToken(&cursor, ", "), nullptr);
}

TEST(NextToken, NullArguments)
{
    char text[] = "a";
    char *cursor = text;
    char *none = nullptr;
    EXPECT_EQ(QLIBCStringNextToken(nullptr, "="), nullptr);
    EXPECT_EQ(QLIBCStringNextToken(&none, "="), nullptr);
    EXPECT_EQ(QLIBCStringNextToken(&cursor, nullptr), nullptr);
    // A null delimiter set returns null without moving the cursor.
    EXPECT_EQ(cursor, text);
}

} // namespace
