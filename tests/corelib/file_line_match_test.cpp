/*
 * Tests QLIBCFileLineMatch, which looks for a pattern in one line. By default it matches anywhere
 * in the line, with the PREFIX flag only at the start, and with the SUFFIX flag only at the end.
 * The NOCASE flag makes the match case-insensitive, also for non-ASCII text whose case mapping
 * changes the length. One parameterized test runs the table. Another shows that null pointers and
 * negative flags answer 0, record QLIB_ERR_BAD_PARAMETERS and name the function's source file.
 */
#include <gtest/gtest.h>

#include <string>

#include "qlibc.h"

namespace {

// Short names keep each table row on one line; they combine with "|", as in P | S.
constexpr int P = QLIB_FILE_MATCH_PREFIX;
constexpr int S = QLIB_FILE_MATCH_SUFFIX;
constexpr int N = QLIB_FILE_MATCH_NOCASE;

// One row: test name, line, pattern, flag bits and the expected 1 or 0.
struct MatchCase {
    const char *name;
    const char *line;
    const char *pattern;
    int flags;
    int result;
};

void PrintTo(const MatchCase &c, std::ostream *os)
{
    *os << c.name;
}

class FileLineMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(FileLineMatch, Matches)
{
    const MatchCase &c = GetParam();
    // The line is passed as the literal itself; the function takes it as const, unlike the key
    // match, which writes into its line.
    EXPECT_EQ(QLIBCFileLineMatch(c.line, c.pattern, c.flags), c.result);
}

// Traces: "#abc" answers 0 but " #abc" answers 1, since only a "#" or ";" in the first column
// makes a comment; a commented line fails even the empty pattern. SUFFIX compares the text before
// the last line feed. "abc\nx" matches "bc", but in "abc\n\n" that text is "abc\n", and in
// "abc\r\n" it is "abc\r", so both fail. With P | S the prefix test decides. "ß" upper-cases to
// "SS", so "straße" matches "STRASSE".
INSTANTIATE_TEST_SUITE_P(
    Cases, FileLineMatch,
    ::testing::Values(
        MatchCase{"Anywhere", "abcdef", "cd", 0, 1}, MatchCase{"Absent", "abcdef", "dc", 0, 0},
        MatchCase{"CaseCounts", "abc", "B", 0, 0}, MatchCase{"EmptyPattern", "x", "", 0, 1},
        MatchCase{"HashComment", "#abc", "abc", 0, 0},
        MatchCase{"SemicolonCommentEmptyPattern", ";x", "", 0, 0},
        MatchCase{"CommentOnlyInFirstColumn", " #abc", "abc", 0, 1},
        MatchCase{"Prefix", "abc", "ab", P, 1}, MatchCase{"NotPrefix", "abc", "bc", P, 0},
        MatchCase{"PrefixLongerThanLine", "ab", "abc", P, 0},
        MatchCase{"PrefixWinsOverSuffix", "abc", "ab", P | S, 1},
        MatchCase{"SuffixBeforeLineFeed", "abc\n", "bc", S, 1},
        MatchCase{"SuffixIgnoresTextAfterLastLineFeed", "abc\nx", "bc", S, 1},
        MatchCase{"SuffixAtLastOfTwoLineFeeds", "abc\n\n", "bc", S, 0},
        MatchCase{"SuffixCarriageReturnCounts", "abc\r\n", "bc", S, 0},
        MatchCase{"SuffixLongerThanLine", "bc", "abc", S, 0},
        MatchCase{"SuffixWholeLine", "abc", "abc", S, 1},
        MatchCase{"NoCase", "Service.JSON", "json", N, 1},
        MatchCase{"NoCaseSharpS",
                  "stra\xC3\x9F"
                  "e",
                  "STRASSE", N, 1},
        MatchCase{"NoCasePrefix", "file", "FI", N | P, 1},
        // The pattern grows threefold upper-cased; it must not shrink to "" and match anything.
        MatchCase{"NoCaseGrowingPattern", "abc", "\xCE\x90", N, 0},
        MatchCase{"NoCaseGrowingBoth", "x\xCE\x90y", "\xCE\x90", N, 1},
        MatchCase{"NoCaseIllFormedLine", "a\xC3", "a", N, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Each case clears the error first, so a recorded QLIB_ERR_BAD_PARAMETERS comes from that call; a
// negative flags value is refused like a null pointer.
TEST(FileLineMatch, BadArgumentsAnswerZero)
{
    struct {
        const char *name;
        const char *line;
        const char *pattern;
        int flags;
    } cases[] = {{"NullLine", nullptr, "a", 0},
                 {"NullPattern", "a", nullptr, 0},
                 {"NegativeFlags", "a", "a", -1}};
    // The case name is streamed into each expectation to tell the three cases apart.
    for (const auto &c : cases) {
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCFileLineMatch(c.line, c.pattern, c.flags), 0) << c.name;
        EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS) << c.name;
        EXPECT_STREQ(QLIBCErrorGetFile(), "file_line_match.cpp") << c.name;
    }
}

} // namespace
