/*
 * Tests QELTMTDModifyFISEntry on mtd5 of the simulated flash, the device that holds the FIS
 * directory. A call sends one FISENTRY request carrying the entry's name, flash base, size and
 * data length. Reading the directory back with QELTMTDGetPartitionInfo shows the changed record
 * while its neighbours stay as they were. Null arguments, a missing device and a failing request
 * each return -1 and log their own message.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "child_syslog.hpp"
#include "mtd_sim_fixture.hpp"
#include "qelt.h"

namespace {

using MTDModifyFISEntry = MTDSimTest;

FIS_ENTRY_UPDATE Entry(const char *name, uint32_t flashBase, uint32_t size, uint32_t dataLength)
{
    // Zero-initialising the entry and copying at most sizeof name - 1 bytes keeps the name
    // NUL-terminated.
    FIS_ENTRY_UPDATE entry{};
    std::strncpy(entry.name, name, sizeof entry.name - 1);
    entry.flash_base = flashBase;
    entry.size = size;
    entry.data_length = dataLength;
    return entry;
}

TEST_F(MTDModifyFISEntry, TheDirectoryReadBackShowsTheNewEntry)
{
    const FIS_ENTRY_UPDATE entry = Entry("zImage", 0x40000, 0x120000, 0x11F2A4);
    ASSERT_EQ(QELTMTDModifyFISEntry(Dev(5).c_str(), &entry), 0);
    EXPECT_EQ(sim.Log(),
              std::vector<std::string>{"FISENTRY " + Dev(5) +
                                       " name=\"zImage\" flash_base=0x00040000 size=0x00120000"
                                       " data_length=0x0011F2A4 -> 0"});

    // The directory is read in two steps. Count mode gives 6 records and end = 6 × 256 = 1536.
    // That end is then passed as the room, exactly enough for the six records.
    int end = 0;
    ASSERT_EQ(QELTMTDGetPartitionInfo(Dev(5).c_str(), nullptr, 0, &end), 6);
    ASSERT_EQ(end, 6 * 256);
    std::vector<fis_image_desc> dir(6);
    ASSERT_EQ(QELTMTDGetPartitionInfo(Dev(5).c_str(), dir.data(), end, &end), 6);
    // zImage is the second record (base 0x40000), so it sits at index 1.
    EXPECT_STREQ(dir[1].name, "zImage");
    EXPECT_EQ(dir[1].flash_base, 0x40000u);
    EXPECT_EQ(dir[1].size, 0x120000u);
    EXPECT_EQ(dir[1].data_length, 0x11F2A4u);
    EXPECT_EQ(dir[2].flash_base, 0x140000u); // its neighbour stays as it was
    EXPECT_EQ(dir[2].size, 0x180000u);
}

TEST_F(MTDModifyFISEntry, FailuresReturnMinusOneWithTheirMessages)
{
    std::string dev = Dev(5), missing = dir.file("dev/mtd9");
    sim.FailRequest("FISENTRY", dev, 1, EIO);
    const FIS_ENTRY_UPDATE entry = Entry("zImage", 0x40000, 0x120000, 0x11F2A4);
    testkit::ChildRun run = testkit::RunLogged([&] {
        std::string out;
        // Both null cases log the same parameter error. The failing request's message carries the
        // function name after the log prefix and ends with a blank line.
        out += std::to_string(QELTMTDModifyFISEntry(nullptr, &entry));
        out += std::to_string(QELTMTDModifyFISEntry(dev.c_str(), nullptr));
        out += std::to_string(QELTMTDModifyFISEntry(missing.c_str(), &entry));
        out += std::to_string(QELTMTDModifyFISEntry(dev.c_str(), &entry));
        return out;
    });
    EXPECT_EQ(run.out, "-1-1-1-1");
    std::regex expected("<11>.*QELTMTDModifyFISEntry\\(\\d+\\): parameter error\n"
                        "<11>.*QELTMTDModifyFISEntry\\(\\d+\\): parameter error\n"
                        "<11>.*QELTMTDModifyFISEntry\\(\\d+\\): fail to open mtd device " +
                        missing +
                        ", errno = 2\n"
                        "<11>.*: QELTMTDModifyFISEntry: Failed to set the mtd info of " +
                        dev + " by ioctl, errno = 5\n\n");
    EXPECT_TRUE(std::regex_match(run.log, expected)) << run.log;
}

} // namespace
