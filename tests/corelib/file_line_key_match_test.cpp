/*
 * Tests QLIBCFileLineKeyMatch, which decides whether one configuration line names a given key and
 * answers 1 or 0. A table of line, key and expected result runs through one parameterized test. A
 * separate test shows that a match writes into the caller's line. Another shows that a null line
 * or key answers 0 and records QLIB_ERR_BAD_PARAMETERS together with the function's source file
 * name.
 */
#include <gtest/gtest.h>

#include <string>

#include "qlibc.h"

namespace {

// One table row: a name used as the test name and printout, the line text, the key sought and the
// expected 1 or 0.
struct MatchCase {
    const char *name;
    const char *line;
    const char *key;
    int match;
};

// Lets gtest print a failing case by its name rather than by the bytes of the struct.
void PrintTo(const MatchCase &c, std::ostream *os)
{
    *os << c.name;
}

class LineKeyMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(LineKeyMatch, Matches)
{
    // The line is copied into a writable string because the function may write into it, as the cut
    // test shows, and a string literal must not be written.
    std::string line = GetParam().line;
    EXPECT_EQ(QLIBCFileLineKeyMatch(line.data(), GetParam().key), GetParam().match);
}

// A few traces: "==key=v\n" matches "key", so leading "=" signs do not become part of the key.
// "key\r\n" matches, so a line without "=" is all key, minus its line end. "  #key=v\n" matches
// "#key", so "#" marks a comment only in the first column. "===" with an empty key answers 0.
INSTANTIATE_TEST_SUITE_P(Cases, LineKeyMatch,
                         ::testing::Values(MatchCase{"Plain", "key=v\n", "key", 1},
                                           MatchCase{"BlanksAroundKey", " key \t= v\n", "key", 1},
                                           MatchCase{"QuotedKey", "\"key\"=v\n", "key", 1},
                                           MatchCase{"LeadingEquals", "==key=v\n", "key", 1},
                                           MatchCase{"NoEqualsIsAllKey", "key\r\n", "key", 1},
                                           MatchCase{"CaseSensitive", "Key=v\n", "key", 0},
                                           MatchCase{"Prefix", "keys=v\n", "key", 0},
                                           MatchCase{"HashComment", "#key=v\n", "key", 0},
                                           MatchCase{"SemicolonComment", ";key=v\n", "key", 0},
                                           MatchCase{"IndentedHashIsAKey", "  #key=v\n", "#key", 1},
                                           MatchCase{"SectionIsNotAKey", "[key]\n", "key", 0},
                                           MatchCase{"OnlyEqualsHasNoKey", "===", "", 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// After matching "  key = v", the "=" at offset 6 has become the terminator. The leading blanks
// and the blank before "=" stay, so a caller who needs the whole line must pass a copy.
TEST(LineKeyMatchCuts, TheCallersLineAtTheKeyEnd)
{
    char line[] = "  key = v";
    EXPECT_EQ(QLIBCFileLineKeyMatch(line, "key"), 1);
    EXPECT_STREQ(line, "  key ");
}

// The sentinel is set again before each call, so a code of QLIB_ERR_BAD_PARAMETERS afterwards
// proves that this very call recorded it.
TEST(LineKeyMatchRefuses, NullArguments)
{
    char line[] = "k=v";
    QLIBCErrorSet(0x1234, "sentinel", 1);
    EXPECT_EQ(QLIBCFileLineKeyMatch(nullptr, "k"), 0);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    QLIBCErrorSet(0x1234, "sentinel", 1);
    EXPECT_EQ(QLIBCFileLineKeyMatch(line, nullptr), 0);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    EXPECT_STREQ(QLIBCErrorGetFile(), "file_line_key_match.cpp");
}

} // namespace
