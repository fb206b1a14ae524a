// Ordering of dotted version strings: numbers by value, pre-release words below zero, and the
// uneven rules for a string that runs out of components first.
#include <gtest/gtest.h>

#include <string>

#include "updater.h"

namespace {

struct VersionCase {
    const char *first;
    const char *second;
    int expected;
};

void PrintTo(const VersionCase &c, std::ostream *os)
{
    *os << (c.first ? c.first : "NULL") << " vs " << (c.second ? c.second : "NULL");
}

class CompareVersions : public ::testing::TestWithParam<VersionCase> {};

TEST_P(CompareVersions, Answers)
{
    const VersionCase &c = GetParam();
    EXPECT_EQ(CompareVersionString(c.first, c.second), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompareVersions,
    ::testing::Values(
        // By value, not by text.
        VersionCase{"1.2", "1.10", -1}, VersionCase{"1.10", "1.2", 1},
        VersionCase{"6.1.3", "6.1.3", 0}, VersionCase{"2", "10", -1},
        // Pre-release words, whole and in any case, weigh below a zero component.
        VersionCase{"1.0", "1.0.beta", -1}, VersionCase{"1.0.rc", "1.0.beta", 1},
        VersionCase{"1.0.alpha", "1.0.beta", -1}, VersionCase{"ALPHA", "0", -1},
        VersionCase{"Rc", "rc", 0}, VersionCase{"rc1", "0", 0}, VersionCase{"3rc", "3", 0},
        // Running out first: a trailing dot continues with an empty (zero) component.
        VersionCase{"1", "1.0", -1}, VersionCase{"1.0", "1", 1}, VersionCase{"1.", "1.0", 0},
        VersionCase{"1.0", "1.", 0}, VersionCase{"1.", "1", 0}, VersionCase{"1.", "1.rc", 1},
        VersionCase{"1", "1.", 0},
        // Empty and missing strings.
        VersionCase{"", "", 0}, VersionCase{"", "1", -1}, VersionCase{"1", "", 1},
        VersionCase{"", "0", -1}, VersionCase{nullptr, "1", 0}, VersionCase{"1", nullptr, 0},
        VersionCase{nullptr, nullptr, 0},
        // Numbers beyond 32 bits saturate as on the target.
        VersionCase{"99999999999", "2147483647", 0}, VersionCase{"-1", "0", -1}));

TEST(CompareVersions, ReadsOnlyThirtyOneCharacters)
{
    // Fifteen components "1." make 30 characters; a difference in the 31st character counts,
    // one in the 32nd does not.
    std::string common;
    for (int i = 0; i < 15; ++i)
        common += "1.";
    ASSERT_EQ(common.size(), 30u);
    EXPECT_EQ(CompareVersionString((common + "9").c_str(), (common + "5").c_str()), 1);
    EXPECT_EQ(CompareVersionString((common + "19").c_str(), (common + "15").c_str()), 0);
    // A 40-character string is cut to 31 before it is compared.
    const std::string longer = common + "7" + std::string(9, '3');
    ASSERT_EQ(longer.size(), 40u);
    EXPECT_EQ(CompareVersionString(longer.c_str(), (common + "7").c_str()), 0);
    EXPECT_EQ(CompareVersionString(longer.c_str(), (common + "8").c_str()), -1);
}

} // namespace
