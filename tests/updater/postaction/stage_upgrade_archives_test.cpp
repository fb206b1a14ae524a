// The staging's two decisions that are pure arithmetic.
#include <gtest/gtest.h>

#include <climits>

#include "updater.h"

namespace {

struct ProgressCase {
    long long tarBytes, extractKB;
    int expected;
};

TEST(StagingProgress, SeventyPercentOfTheExpectedSizeWithinBounds)
{
    const ProgressCase cases[] = {
        {0, 1000, 0},
        {900 * 1024, 1000, 62},    // q 90: 0.7 x 90 is 62.99..., truncated
        {1000 * 1024, 1000, 70},   // the expected size reached
        {1023, 1000, 0},           // below one KB counts as nothing
        {2000 * 1024, 1000, 100},  // a tar beyond 100/70 of the size: capped
        {LLONG_MAX / 200, 1, 100}, // a tiny expected size against a large tar
        {5000, 0, 0},              // no expected size: no division
        {5000, -5, 0},             // a negative size never gives a negative record
    };
    for (const auto &c : cases)
        EXPECT_EQ(StagingProgress(c.tarBytes, c.extractKB), c.expected)
            << c.tarBytes << " bytes of " << c.extractKB << " KB";
}

TEST(ShouldDecompress, NeedsTheSumPlus10240KB)
{
    EXPECT_EQ(ShouldDecompress(0, 1000, 1, 1000 + 10239), 0);
    EXPECT_EQ(ShouldDecompress(0, 1000, 1, 1000 + 10240), 1);
    EXPECT_EQ(ShouldDecompress(0, 0, 1, ULLONG_MAX), 0); // bad sizes move
    EXPECT_EQ(ShouldDecompress(0, -7, 1, ULLONG_MAX), 0);
    EXPECT_EQ(ShouldDecompress(0, 1000, 0, ULLONG_MAX), 0); // no statfs: move
    EXPECT_EQ(ShouldDecompress(1, 0, 0, 0), 1);             // -x decides alone
    EXPECT_EQ(ShouldDecompress(0, LLONG_MAX, 1, ULLONG_MAX), 1);
    EXPECT_EQ(ShouldDecompress(0, LLONG_MAX, 1, static_cast<unsigned long long>(LLONG_MAX)), 0);
}

} // namespace
