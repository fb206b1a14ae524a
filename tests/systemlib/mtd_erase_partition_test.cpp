/*
 * Tests erasing MTD partitions through a simulated flash from MTDSimTest, which provides the image
 * (sim), device paths (Dev) and the log of ioctl requests sent (Requests). The range cases check
 * which start and length pairs are accepted, the exact MEMERASE request and how many bytes become
 * 0xFF. The other tests cover a whole-partition erase, a non-zero geometry answer, a locked region
 * and the syslog lines each failing step writes, including their source line order.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <string>

#include "child_syslog.hpp"
#include "mtd_sim_fixture.hpp"
#include "qelt.h"

namespace {

// Each range case erases within mtd1, whose image starts at offset 0x40000 in the simulator.
constexpr uint32_t kSize = 0x100000; // mtd1 of the usual layout

struct RangeCase {
    const char *name;
    uint32_t start;
    uint32_t length;
    int result;
    const char *request; // the erase sent, "" for none
};
void PrintTo(const RangeCase &c, std::ostream *os)
{
    *os << c.name;
}

class MTDErasePartitionRange : public MTDSimTest,
                               public ::testing::WithParamInterface<RangeCase> {};

TEST_P(MTDErasePartitionRange, ErasesOnlyRangesInsideTheDevice)
{
    const RangeCase &c = GetParam();
    // Zero-filling the partition first means every 0xFF byte afterwards was erased by this call.
    sim.WriteRaw(0x40000, std::string(kSize, '\0'));
    EXPECT_EQ(QELTMTDErasePartitionRange(Dev(1).c_str(), c.start, c.length), c.result);
    std::vector<std::string> expected;
    // An empty request string means the library must reject the range itself and send nothing.
    if (*c.request)
        expected.push_back("MEMERASE " + Dev(1) + " " + c.request);
    EXPECT_EQ(Requests(), expected);
    std::string part = sim.Image(0x40000, kSize);
    size_t erased = static_cast<size_t>(std::count(part.begin(), part.end(), '\xFF'));
    // On success exactly length bytes are 0xFF, for example 0x20000 for one_block; on failure none
    // are.
    EXPECT_EQ(erased, c.result == 0 ? c.length : 0u);
}

// Accepted ranges satisfy start + length <= kSize with length > 0. no_wrap_around uses 0xFFFFFFFF
// + 2, which wraps to 1 in 32 bits, and must still be rejected. unaligned passes the library's
// check and fails in the device with EINVAL.
INSTANTIATE_TEST_SUITE_P(
    Cases, MTDErasePartitionRange,
    ::testing::Values(
        RangeCase{"whole", 0, kSize, 0, "0x00000000+0x00100000 -> 0"},
        RangeCase{"one_block", 0x20000, 0x20000, 0, "0x00020000+0x00020000 -> 0"},
        RangeCase{"last_block", kSize - 0x20000, 0x20000, 0, "0x000E0000+0x00020000 -> 0"},
        RangeCase{"start_at_size", kSize, 1, -1, ""}, RangeCase{"empty", 0, 0, -1, ""},
        RangeCase{"one_past_the_end", 1, kSize, -1, ""},
        RangeCase{"longer_than_device", 0, kSize + 0x20000, -1, ""},
        RangeCase{"no_wrap_around", 0xFFFFFFFFu, 2, -1, ""},
        // Alignment is the device's business, not the library's.
        RangeCase{"unaligned", 0x1000, 0x20000, -1, "0x00001000+0x00020000 -> -1 EINVAL"}),
    [](const auto &info) { return std::string(info.param.name); });

using MTDErase = MTDSimTest;

// mtd2 occupies 0x140000 to 0x2C0000 in the image, and one MEMERASE covers all 0x180000 bytes. The
// bytes just before and just after the partition are also read back.
TEST_F(MTDErase, ErasePartitionCoversTheWholeDevice)
{
    sim.WriteRaw(0x140000, std::string(0x180000, 'R'));
    EXPECT_EQ(QELTMTDErasePartition(Dev(2).c_str()), 0);
    EXPECT_EQ(sim.Image(0x140000, 0x180000), std::string(0x180000, '\xFF'));
    EXPECT_EQ(Requests(),
              std::vector<std::string>{"MEMERASE " + Dev(2) + " 0x00000000+0x00180000 -> 0"});
    EXPECT_EQ(sim.Image(0x13FFFF, 1), "\xFF");
    EXPECT_EQ(sim.Image(0x2C0000, 1), "\xFF");
}

// MEMGETINFO answering 1 makes the erase, range erase and lock calls all fail before any request
// is logged.
TEST_F(MTDErase, AGeometryAnswerOtherThanZeroFailsBeforeErasing)
{
    // The plain geometry query accepts this answer; the erase and lock shape does not.
    sim.SetResult("MEMGETINFO", 1);
    EXPECT_EQ(QELTMTDErasePartition(Dev(2).c_str()), -1);
    EXPECT_EQ(QELTMTDErasePartitionRange(Dev(2).c_str(), 0, 0x20000), -1);
    EXPECT_EQ(QELTMTDILock(Dev(2).c_str(), 0), -1);
    EXPECT_EQ(Requests(), std::vector<std::string>{});
}

// The erase fails over a locked block, and the byte written there survives.
TEST_F(MTDErase, LockedFlashIsNotErased)
{
    sim.SetLocked(0x140000, 0x20000, true);
    sim.WriteRaw(0x140000, "R");
    EXPECT_EQ(QELTMTDErasePartition(Dev(2).c_str()), -1);
    EXPECT_EQ(sim.Image(0x140000, 1), "R");
}

// The calls run in order: null path, empty range, missing device, failing erase, range outside the
// device and failing geometry. The MEMGETINFO failure is set up so that only the last call's
// geometry query fails. <11> is the syslog priority prefix for user-facility errors. The erase
// message ends in an extra newline.
TEST_F(MTDErase, MessagesSayWhichStepFailed)
{
    std::string dev = Dev(2), missing = dir.file("dev/mtd9");
    sim.FailRequest("MEMERASE", dev, 1, EIO);
    sim.FailRequest("MEMGETINFO", dev, 3, ENODEV);
    std::string log = testkit::SyslogOf([&] {
        QELTMTDErasePartition(nullptr);
        QELTMTDErasePartitionRange(dev.c_str(), 0, 0);
        QELTMTDErasePartition(missing.c_str());
        QELTMTDErasePartition(dev.c_str());                   // erase fails
        QELTMTDErasePartitionRange(dev.c_str(), 0x180000, 1); // outside
        QELTMTDErasePartitionRange(dev.c_str(), 0, 0x20000);  // geometry fails
    });
    std::regex expected(
        "<11>.*QELTMTDErasePartition\\(\\d+\\): parameter error\n"
        "<11>.*QELTMTDErasePartitionRange\\((\\d+)\\): parameter error\n"
        "<11>.*QELTMTDErasePartition\\(\\d+\\): fail to open mtd device " +
        missing +
        ", errno = 2\n"
        "<11>.*: Could not erase MTD device: " +
        dev +
        ", errno = 5\n\n"
        "<11>.*QELTMTDErasePartitionRange\\((\\d+)\\): parameter error\n"
        "<11>.*QELTMTDErasePartitionRange\\((\\d+)\\): Could not get MTD device info for " +
        dev + ", errno = 19\n");
    // Group 1 is the line of the empty-range argument check, group 2 the out-of-range check and
    // group 3 the geometry failure.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(log, m, expected)) << log;
    // The geometry is read between the argument check and the range check of the same
    // function, so its failure must carry a line between theirs, not the helper's own.
    int argsLine = std::stoi(m[1]), rangeLine = std::stoi(m[2]), openLine = std::stoi(m[3]);
    EXPECT_LT(argsLine, openLine) << log;
    EXPECT_LT(openLine, rangeLine) << log;
}

} // namespace
