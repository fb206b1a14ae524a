/*
 * Checks FormatProgressRecord, which writes the phase letter, a colon, the value and a colon, then
 * six spaces. Values above 100 are written as 100, and negative values are written unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "updater.h"

namespace {

struct RecordCase {
    const char *name;
    char phase;
    int value;
    const char *expected;
};

void PrintTo(const RecordCase &c, std::ostream *os)
{
    *os << c.name;
}

class ProgressRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(ProgressRecord, HasTheExactBytes)
{
    const RecordCase &c = GetParam();
    // 20 bytes hold the longest expected record, "A:-23:      ", which is 12 characters plus the
    // terminator.
    char record[20];
    FormatProgressRecord(c.phase, c.value, record, sizeof(record));
    EXPECT_EQ(std::string(record), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressRecord,
    ::testing::Values(RecordCase{"AboveHundredIsCapped", 'P', 150, "P:100:      "},
                      RecordCase{"HundredIsKept", 'C', 100, "C:100:      "},
                      RecordCase{"NegativeIsWrittenAsItIs", 'A', -23, "A:-23:      "},
                      RecordCase{"RefusalRecord", 'A', -21, "A:-21:      "},
                      RecordCase{"ShortestRecord", 'R', 0, "R:0:      "},
                      RecordCase{"EndWithS", 'S', 0, "S:0:      "}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
