/*
 * Tests QLIBCProcReadPidFile on files of given contents. It returns the first number after leading
 * blanks, with an optional sign, and 0 when none is there. It returns -1 for a missing file or
 * null path and for any value needing more than 32 bits. It never replaces the recorded error
 * code.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "qlibc.h"
#include "testkit.hpp"

namespace {

struct PidCase {
    const char *name;
    const char *contents; // nullptr: no file
    int expected;
};

void PrintTo(const PidCase &c, std::ostream *os)
{
    *os << c.name;
}

class ProcReadPidFile : public ::testing::TestWithParam<PidCase> {};

TEST_P(ProcReadPidFile, ReadsTheNumber)
{
    const PidCase &c = GetParam();
    testkit::TempDir dir;
    const std::string path = dir.file("daemon.pid");
    if (c.contents)
        testkit::WriteFile(path, c.contents);
    // Sentinel code: the check below requires that no row, not even a missing file, records an
    // error.
    QLIBCErrorSet(0x0100, "sentinel", 1);
    EXPECT_EQ(QLIBCProcReadPidFile(path.c_str()), c.expected);
    EXPECT_EQ(QLIBCErrorGetCode(), 0x0100);
}

// Values from 2^31 to 2^32 - 1 come back as their 32-bit two's complement: 2147483648 gives
// INT_MIN and 4294967295 gives -1, the same as a missing file. Trailing text after the digits is
// ignored, as "12abc" giving 12 shows, while a file with no digits at all gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcReadPidFile,
    ::testing::Values(PidCase{"Number", "1234\n", 1234}, PidCase{"NoLineEnd", "77", 77},
                      PidCase{"LeadingBlankLines", "\n  \t9\n", 9},
                      PidCase{"TrailingText", "12abc\n", 12}, PidCase{"PlusSign", "+8\n", 8},
                      PidCase{"Empty", "", 0}, PidCase{"Letters", "abc\n", 0},
                      PidCase{"SignAlone", "-\n", 0}, PidCase{"Missing", nullptr, -1},
                      PidCase{"MinusOne", "-1\n", -1}, PidCase{"MinusFive", "-5\n", -5},
                      PidCase{"TwoToThe31IsNegative", "2147483648\n", INT_MIN},
                      PidCase{"LargestUnsigned", "4294967295\n", -1},
                      // Beyond 32 bits the number is refused, never wrapped to a small pid.
                      PidCase{"TwoToThe32", "4294967296\n", -1},
                      PidCase{"WouldWrapToPidOne", "4294967297\n", -1},
                      PidCase{"ManyDigits", "99999999999999999999999\n", -1},
                      // A negative number stays negative, never negated round to a pid.
                      PidCase{"MostNegative", "-2147483648\n", INT_MIN},
                      PidCase{"NegationWouldWrapToPidOne", "-4294967295\n", -1},
                      PidCase{"NegationWouldWrapToLargest", "-2147483649\n", -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ProcReadPidFileArgs, NullPathAndDirectory)
{
    // A null path gives -1, as a missing file does.
    EXPECT_EQ(QLIBCProcReadPidFile(nullptr), -1);
    testkit::TempDir dir;
    // A directory opens for reading but holds no number.
    EXPECT_EQ(QLIBCProcReadPidFile(dir.path().c_str()), 0);
}

} // namespace
