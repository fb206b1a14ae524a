// The flash pace a demo sets: what a value of the variable means and what time it gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sim_pace.hpp"

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(SimPace, ScaleFromTheVariablesText)
{
    // Each value is paired with the scale ParsePaceScale must return: unset or rejected text, the
    // cap at kMaxPaceScale, and a leading space that strtod skips.
    const struct {
        const char *value;
        double scale;
    } cases[] = {
        {nullptr, 0}, {"", 0},  {"0", 0},   {"-1", 0},  {"nan", 0},  {"0.5x", 0},   {"fast", 0},
        {"0.5", 0.5}, {"2", 2}, {"10", 10}, {"11", 10}, {"inf", 10}, {"1e400", 10}, {" 1", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qeltsim::ParsePaceScale(c.value), c.scale) << (c.value ? c.value : "(unset)");
}

TEST(SimPace, OffUnlessTheVariableIsSet)
{
    // The old value is copied before setenv, which may invalidate the pointer getenv returned, so
    // the test can leave the environment as it found it.
    const char *saved = std::getenv(qeltsim::kPaceVariable);
    const std::string keep = saved ? saved : "";
    unsetenv(qeltsim::kPaceVariable);
    EXPECT_EQ(qeltsim::PaceScale(), 0);
    // The final 1 overwrites any value, and PaceScale reads the variable on each call, so the new
    // value takes effect at once.
    setenv(qeltsim::kPaceVariable, "0.25", 1);
    EXPECT_EQ(qeltsim::PaceScale(), 0.25);
    if (saved)
        setenv(qeltsim::kPaceVariable, keep.c_str(), 1);
    else
        unsetenv(qeltsim::kPaceVariable);
}

// The appliance's figures, scaled: a block erase, a partial block, programming a block.
TEST(SimPace, TimesScaleWithTheBytesAndTheScale)
{
    // One 128 KiB block at scale 1 takes 500 ms; 1 MiB is 8 blocks, 4000 ms, which scale 0.5
    // halves to 2000; half a block takes 250 ms.
    EXPECT_EQ(qeltsim::EraseTime(0x20000, 1), milliseconds(500));
    EXPECT_EQ(qeltsim::EraseTime(0x100000, 0.5), milliseconds(2000));
    EXPECT_EQ(qeltsim::EraseTime(0x10000, 1), milliseconds(250));
    EXPECT_EQ(qeltsim::EraseTime(0x20000, 0), nanoseconds(0));
    EXPECT_EQ(qeltsim::ProgramTime(0x40000, 1), milliseconds(1000));
    EXPECT_EQ(qeltsim::ProgramTime(0x20000, 0.1), milliseconds(50));
    // One byte is 1/262144 s, about 3814.7 ns, rounded to 3815.
    EXPECT_EQ(qeltsim::ProgramTime(1, 1), nanoseconds(3815));
    EXPECT_EQ(qeltsim::ProgramTime(0, 10), nanoseconds(0));
}

} // namespace
