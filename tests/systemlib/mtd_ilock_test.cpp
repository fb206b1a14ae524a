/*
 * Tests QELTMTDILock and QELTMTDUnlock on mtd1 of the simulated flash. A bLock of exactly 1 sends
 * MEMLOCK, and every other value shown, including 2 and -1, sends MEMUNLOCK. Each request covers
 * offset 0 for the device's full size. QELTMTDUnlock sends the same request as an unlock and logs
 * its failures under the QELTMTDILock name.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>

#include "child_syslog.hpp"
#include "mtd_sim_fixture.hpp"
#include "qelt.h"

namespace {

struct LockCase {
    const char *name;
    int bLock;
    bool viaUnlock;
    const char *request;
    bool locked;
};
void PrintTo(const LockCase &c, std::ostream *os)
{
    *os << c.name;
}

class MTDILock : public MTDSimTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(MTDILock, OnlyOneLocksAndEveryCallCoversTheWholeDevice)
{
    const LockCase &c = GetParam();
    // mtd1 spans 0x40000 to 0x13FFFF. The test first sets it to the opposite of the expected
    // state, so the result shows a real change.
    sim.SetLocked(0x40000, 0x100000, !c.locked);
    int result =
        c.viaUnlock ? QELTMTDUnlock(Dev(1).c_str()) : QELTMTDILock(Dev(1).c_str(), c.bLock);
    EXPECT_EQ(result, 0);
    // Requests() drops the MEMGETINFO lines. The range is relative to the device: 0 plus the
    // 0x100000 bytes MEMGETINFO reports.
    EXPECT_EQ(Requests(), std::vector<std::string>{std::string(c.request) + " " + Dev(1) +
                                                   " 0x00000000+0x00100000 -> 0"});
    // Checks the partition's first and last byte, and then the first byte past it.
    EXPECT_EQ(sim.Locked(0x40000), c.locked);
    EXPECT_EQ(sim.Locked(0x13FFFF), c.locked);
    EXPECT_EQ(sim.Locked(0x140000), false); // the next partition
}

INSTANTIATE_TEST_SUITE_P(Cases, MTDILock,
                         ::testing::Values(LockCase{"lock", 1, false, "MEMLOCK", true},
                                           LockCase{"unlock", 0, false, "MEMUNLOCK", false},
                                           LockCase{"two_unlocks", 2, false, "MEMUNLOCK", false},
                                           LockCase{"minus_one_unlocks", -1, false, "MEMUNLOCK",
                                                    false},
                                           LockCase{"unlock_call", 0, true, "MEMUNLOCK", false}),
                         [](const auto &info) { return std::string(info.param.name); });

using MTDILockFailure = MTDSimTest;

TEST_F(MTDILockFailure, UnlockReportsUnderTheLockName)
{
    // The failures are, in order: a null path, a missing device node (ENOENT, errno 2) and a
    // MEMUNLOCK failing with EIO (errno 5).
    std::string dev = Dev(1), missing = dir.file("dev/mtd9");
    sim.FailRequest("MEMUNLOCK", dev, 1, EIO);
    testkit::ChildRun run = testkit::RunLogged([&] {
        std::string out;
        out += std::to_string(QELTMTDUnlock(nullptr));
        out += std::to_string(QELTMTDUnlock(missing.c_str()));
        out += std::to_string(QELTMTDUnlock(dev.c_str()));
        return out;
    });
    EXPECT_EQ(run.out, "-1-1-1");
    std::regex expected("<11>.*QELTMTDILock\\(\\d+\\): parameter error\n"
                        "<11>.*QELTMTDILock\\(\\d+\\): fail to open mtd device " +
                        missing +
                        ", errno = 2\n"
                        "<11>.*: Could not lock/unlock MTD device: " +
                        dev + ", errno = 5\n\n");
    EXPECT_TRUE(std::regex_match(run.log, expected)) << run.log;
}

} // namespace
