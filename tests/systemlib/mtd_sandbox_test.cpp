// The flash operations on the appliance's own device names: inside the sandbox the simulated
// partitions are /dev/mtd0../dev/mtd5, as the flash engine names them.
#include <gtest/gtest.h>

#include <cstring>
#include <syslog.h>

#include "qelt.h"
#include "qeltsim.hpp"
#include "sandbox.hpp"
#include "testkit.hpp"

namespace {

// Returns the sandbox's syslog messages at LOG_ERR.
std::vector<std::string> Errors()
{
    return sandbox::SyslogMessages(LOG_ERR);
}

class MTDSandbox : public ::testing::Test {
  protected:
    void SetUp() override
    {
        SANDBOX_REQUIRED();
        // The simulator keeps its state in a file under the temp directory and publishes its
        // partitions as /dev/mtd0 to /dev/mtd5.
        sim = std::make_unique<qeltsim::Sim>(dir.file("sim.state"));
        sim->SetupDefaultNor("/dev");
        sim->SetLocked(0, 0x340000, true); // the flash powers up locked
    }

    testkit::TempDir dir;
    std::unique_ptr<qeltsim::Sim> sim;
};

TEST_F(MTDSandbox, RewritingAPartitionTheWayTheFlashEngineDoes)
{
    // The steps follow the order shown in the log below: count the directory, read the erase size,
    // resize and unlock mtd1, erase it, write the image with dd, then update its FIS entry.
    int end = 0;
    ASSERT_EQ(QELTMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &end), 6);
    ASSERT_EQ(end, 6 * 256);
    mtd_info_user info{};
    ASSERT_EQ(QELTMTDGetDeviceInfo("/dev/mtd5", &info, sizeof info), 0);
    ASSERT_EQ(info.erasesize, 0x20000u);

    ASSERT_EQ(QELTMTDModifyPartitionSize("/dev/mtd1", 0x40000, 0x100000), 0);
    ASSERT_EQ(QELTMTDUnlock("/dev/mtd1"), 0);
    ASSERT_EQ(QELTMTDGetDeviceInfo("/dev/mtd1", &info, sizeof info), 0);
    ASSERT_EQ(info.size, 0x100000u);
    // 0x100000 / 0x80000 gives two erases, at 0 and 0x80000. Each erase is preceded by a
    // MEMGETINFO in the log.
    for (uint32_t start = 0; start < info.size; start += 0x80000)
        ASSERT_EQ(QELTMTDErasePartitionRange("/dev/mtd1", start, 0x80000), 0);
    std::string image = dir.file("zImage");
    // The image is 0x90000 bytes, nine 64 KiB blocks for dd. conv=notrunc writes into the device
    // file without truncating it.
    testkit::WriteFile(image, std::string(0x90000, 'Z'));
    sandbox::RunResult dd = sandbox::RunProgram(
        {"dd", "if=" + image, "of=/dev/mtd1", "bs=65536", "conv=notrunc", "status=none"});
    ASSERT_EQ(dd.exitCode, 0) << dd.err;
    FIS_ENTRY_UPDATE entry{};
    std::strcpy(entry.name, "zImage");
    entry.flash_base = 0x40000;
    entry.size = 0x100000;
    entry.data_length = 0x90000;
    ASSERT_EQ(QELTMTDModifyFISEntry("/dev/mtd5", &entry), 0);

    std::vector<fis_image_desc> records(6);
    // end is still 1536 from the first call, exactly the room for six records.
    ASSERT_EQ(QELTMTDGetPartitionInfo("/dev/mtd5", records.data(), end, &end), 6);
    EXPECT_EQ(records[1].data_length, 0x90000u);
    // Reading one byte past the image must give 0xFF: the erased flash after the data is left as
    // it was.
    EXPECT_EQ(sim->Image(0x40000, 0x90001), std::string(0x90000, 'Z') + "\xFF");
    EXPECT_TRUE(sim->Locked(0x140000)); // only mtd1 was unlocked
    EXPECT_EQ(sim->Log(), (std::vector<std::string>{
                              "MEMGETINFO /dev/mtd5 -> 0",
                              "PARTRANGE /dev/mtd1 0x00040000+0x00100000 -> 0",
                              "MEMGETINFO /dev/mtd1 -> 0",
                              "MEMUNLOCK /dev/mtd1 0x00000000+0x00100000 -> 0",
                              "MEMGETINFO /dev/mtd1 -> 0",
                              "MEMGETINFO /dev/mtd1 -> 0",
                              "MEMERASE /dev/mtd1 0x00000000+0x00080000 -> 0",
                              "MEMGETINFO /dev/mtd1 -> 0",
                              "MEMERASE /dev/mtd1 0x00080000+0x00080000 -> 0",
                              "FISENTRY /dev/mtd5 name=\"zImage\" flash_base=0x00040000 "
                              "size=0x00100000 data_length=0x00090000 -> 0",
                          }));
    // On failure, the simulator's table is printed to help diagnose the violations.
    EXPECT_EQ(sim->Violations(), std::vector<std::string>{}) << sim->Table();
    EXPECT_EQ(Errors(), std::vector<std::string>{});
}

TEST_F(MTDSandbox, AForgottenUnlockFailsTheEraseAndSaysSo)
{
    // mtd2 is still locked from SetUp, so the erase fails with EIO (errno = 5).
    EXPECT_EQ(QELTMTDErasePartition("/dev/mtd2"), -1);
    EXPECT_EQ(Errors(),
              std::vector<std::string>{"Could not erase MTD device: /dev/mtd2, errno = 5\n"});
    // Writing over it anyway leaves the flash as it was and is caught.
    sandbox::RunResult dd =
        sandbox::RunProgram({"sh", "-c", "printf x | dd of=/dev/mtd2 conv=notrunc status=none"});
    ASSERT_EQ(dd.exitCode, 0) << dd.err;
    EXPECT_EQ(sim->Violations(),
              std::vector<std::string>{"write to locked block at mtd2+0x00000000"});
    // 0x140000 is mtd2's first byte, and it stays erased.
    EXPECT_EQ(sim->Image(0x140000, 1), "\xFF");
}

} // namespace
