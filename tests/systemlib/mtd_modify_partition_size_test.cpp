/*
 * Tests QELTMTDModifyPartitionSize on mtd2 of the simulated flash. A call sends one PARTRANGE
 * request with the new start and size, and the next MEMGETINFO on the device already reports the
 * new size. Any request result but -1 is success. A null path, a missing device and a range the
 * simulator refuses each return -1 and log their message.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>

#include "child_syslog.hpp"
#include "mtd_sim_fixture.hpp"
#include "qelt.h"

namespace {

using MTDModifyPartitionSize = MTDSimTest;

TEST_F(MTDModifyPartitionSize, SendsTheRangeAndTheDeviceReportsItAtOnce)
{
    ASSERT_EQ(QELTMTDModifyPartitionSize(Dev(2).c_str(), 0x120000, 0x1A0000), 0);
    EXPECT_EQ(sim.Log(),
              std::vector<std::string>{"PARTRANGE " + Dev(2) + " 0x00120000+0x001A0000 -> 0"});
    mtd_info_user info{};
    ASSERT_EQ(QELTMTDGetDeviceInfo(Dev(2).c_str(), &info, sizeof info), 0);
    EXPECT_EQ(info.size, 0x1A0000u);
    // The start is not part of mtd_info_user, so it is read from the simulator's partition table.
    EXPECT_EQ(sim.Partition(2).start, 0x120000u);
}

TEST_F(MTDModifyPartitionSize, AnyResultButMinusOneIsSuccess)
{
    // A result of 7 still means success, because only -1 is a failure.
    sim.SetResult("PARTRANGE", 7);
    EXPECT_EQ(QELTMTDModifyPartitionSize(Dev(2).c_str(), 0x140000, 0x1A0000), 0);
}

TEST_F(MTDModifyPartitionSize, FailuresReturnMinusOneWithTheirMessages)
{
    std::string dev = Dev(2), missing = dir.file("dev/mtd9");
    testkit::ChildRun run = testkit::RunLogged([&] {
        std::string out;
        out += std::to_string(QELTMTDModifyPartitionSize(nullptr, 0, 0x20000));
        out += std::to_string(QELTMTDModifyPartitionSize(missing.c_str(), 0, 0x20000));
        // The simulator refuses this range with EINVAL, which is logged as errno = 22.
        out += std::to_string(QELTMTDModifyPartitionSize(dev.c_str(), 0x300000, 0x60000));
        return out;
    });
    EXPECT_EQ(run.out, "-1-1-1");
    std::regex expected("<11>.*QELTMTDModifyPartitionSize\\(\\d+\\): parameter error\n"
                        "<11>.*QELTMTDModifyPartitionSize\\(\\d+\\): fail to open mtd device " +
                        missing +
                        ", errno = 2\n"
                        "<11>.*: Failed to set the mtd info of " +
                        dev + " by ioctl, errno = 22\n\n");
    EXPECT_TRUE(std::regex_match(run.log, expected)) << run.log;
    // After the refusal, mtd2 keeps its default size of 0x180000.
    EXPECT_EQ(sim.Partition(2).size, 0x180000u);
}

} // namespace
