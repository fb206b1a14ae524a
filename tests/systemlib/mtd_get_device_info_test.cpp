/*
 * Tests QELTMTDGetDeviceInfo against the simulated NOR flash set up by MTDSimTest. On success the
 * call copies the device's mtd_info_user record into the caller's buffer and zeroes whatever room
 * is left after it. Any result from the MEMGETINFO request other than -1 counts as success. Each
 * failure returns -1 and logs an error line that names its cause. Failure cases go through
 * testkit::RunLogged, which hands back the lambda's string as run.out and the captured log as
 * run.log.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "child_syslog.hpp"
#include "mtd_sim_fixture.hpp"
#include "qelt.h"

namespace {

using MTDGetDeviceInfo = MTDSimTest;

TEST_F(MTDGetDeviceInfo, FillsTheRecordAndZeroesTheRestOfALargerBuffer)
{
    // Every byte starts as 0xAA, so a byte the call never wrote is easy to spot.
    unsigned char buf[64];
    std::memset(buf, 0xAA, sizeof buf);
    ASSERT_EQ(QELTMTDGetDeviceInfo(Dev(1).c_str(), buf, sizeof buf), 0);
    mtd_info_user info;
    // The record is copied out with memcpy because a byte array need not be aligned for
    // mtd_info_user.
    std::memcpy(&info, buf, sizeof info);
    EXPECT_EQ(info.type, MTD_NORFLASH);
    EXPECT_EQ(info.size, 0x100000u);
    EXPECT_EQ(info.erasesize, 0x20000u);
    // The record fills bytes 0 to 31, so bytes 32 to 63 are the spare room, and the call must have
    // cleared it.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf) + 32, 32), std::string(32, '\0'));
    // Exactly one MEMGETINFO request, and it succeeded.
    EXPECT_EQ(sim.Log(), std::vector<std::string>{"MEMGETINFO " + Dev(1) + " -> 0"});
}

TEST_F(MTDGetDeviceInfo, OnlyMinusOneFromTheRequestIsAFailure)
{
    // The simulator answers MEMGETINFO with 1. The call still returns 0 and fills the record,
    // because only -1 counts as a failure.
    sim.SetResult("MEMGETINFO", 1);
    mtd_info_user info{};
    EXPECT_EQ(QELTMTDGetDeviceInfo(Dev(1).c_str(), &info, sizeof info), 0);
    EXPECT_EQ(info.size, 0x100000u);
}

struct FailCase {
    const char *name;
    // This is the length passed to the call. It is also used as an index in buf[cbInfo - 1], so it
    // must be at least 1.
    unsigned int cbInfo;
    bool removeDevice;
    bool failRequest;
    const char *bytes; // result, then buffer bytes 0, cbInfo-1 and 63 (all 0xAA before)
    const char *message;
};
// Lets gtest show the case name in its failure messages.
void PrintTo(const FailCase &c, std::ostream *os)
{
    *os << c.name;
}

class MTDGetDeviceInfoFails : public MTDSimTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(MTDGetDeviceInfoFails, ReturnsMinusOneAndSaysWhy)
{
    const FailCase &c = GetParam();
    if (c.removeDevice) {
        // Without the device node, open fails with ENOENT, which is logged as errno = 2.
        ASSERT_EQ(::unlink(Dev(1).c_str()), 0);
    }
    if (c.failRequest)
        sim.FailRequest("MEMGETINFO", Dev(1), 1, EIO);
    std::string dev = Dev(1);
    testkit::ChildRun run = testkit::RunLogged([&] {
        unsigned char buf[64];
        std::memset(buf, 0xAA, sizeof buf);
        int result = QELTMTDGetDeviceInfo(dev.c_str(), buf, c.cbInfo);
        return std::to_string(result) + " " + std::to_string(buf[0]) + " " +
               std::to_string(buf[c.cbInfo - 1]) + " " + std::to_string(buf[63]);
    });
    EXPECT_EQ(run.out, c.bytes);
    // "<11>" is the syslog priority prefix: user facility 1 × 8 + LOG_ERR 3 = 11.
    EXPECT_TRUE(std::regex_match(run.log, std::regex("<11>.*" + std::string(c.message))))
        << run.log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MTDGetDeviceInfoFails,
    ::testing::Values(
        FailCase{"buffer_too_small", 31, false, false, "-1 170 170 170",
                 "QELTMTDGetDeviceInfo\\(\\d+\\): parameter error\n"},
        // The buffer is cleared before the device is opened, and only cbInfo bytes of it.
        FailCase{"no_device", 40, true, false, "-1 0 0 170",
                 "QELTMTDGetDeviceInfo\\(\\d+\\): fail to open mtd device, errno = 2\n"},
        FailCase{"request_fails", 64, false, true, "-1 0 0 0",
                 "QELTMTDGetDeviceInfo\\(\\d+\\): fail to get mtd size, errno = 5\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MTDGetDeviceInfoArguments, NullsAreParameterErrors)
{
    mtd_info_user info;
    EXPECT_EQ(QELTMTDGetDeviceInfo(nullptr, &info, sizeof info), -1);
    EXPECT_EQ(QELTMTDGetDeviceInfo("/dev/mtd0", nullptr, sizeof info), -1);
}

} // namespace
