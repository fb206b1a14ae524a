// The backup of the flash partitions beside the patch, and the shell commands it runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "../../../updater/flash/flash_engine.hpp"
#include "flash_sandbox_fixture.hpp"

namespace {

// A NOR flash in the usual layout with 0x20000-byte erase blocks. Each of the first five
// partitions is half filled with its own letter, so a copy of the wrong partition shows, and the
// FIS directory is read back as main reads it.
class FlashBackup : public FlashSimTest {
  public:
    void SetUp() override
    {
        FlashSimTest::SetUp();
        // SANDBOX_REQUIRED skips the case when there is no sandbox, and the flash must then be
        // left untouched.
        if (IsSkipped())
            return;
        Flash(0x20000, UsualFisRecords());
        for (size_t k = 0; k < 5; ++k) {
            qeltsim::FlashPartition p = sim.Partition(k);
            std::string bytes(p.size / 2, char('a' + k));
            sim.WriteRaw(p.start, bytes);
        }
        fis = ReadFis();
        // The progress file is removed so that a case can show no progress was written.
        std::remove("/tmp/update.progress");
    }
    void UseUpdaterDir(const std::string &path)
    {
        // The path and its NUL must fit, since snprintf would otherwise cut the path without a
        // word.
        ASSERT_LT(path.size(), sizeof gszUpdaterDir);
        std::snprintf(gszUpdaterDir, sizeof gszUpdaterDir, "%s", path.c_str());
    }
    std::string Backup(const std::string &name)
    {
        return testkit::ReadFile(std::string(gszUpdaterDir) + "/b@ckup/mtd_" + name);
    }
    std::string Log()
    {
        // Device paths become DEVk and the numbers in parentheses become (L), so the expected
        // lines hold whatever the temporary directory or the source line.
        std::string log = NewLog();
        for (size_t k = 0; k < 6; ++k)
            log = std::regex_replace(log, std::regex(devs[k]), "DEV" + std::to_string(k));
        return std::regex_replace(log, std::regex("\\((\\d+)\\)"), "(L)");
    }

    std::vector<fis_image_desc> fis;
};

TEST_F(FlashBackup, CopiesEveryPartitionIntoAFreshDirectory)
{
    // The stale file lies in the patch directory's backup. It stays untouched while the first
    // backup goes to upd, and is gone after the second backup goes to the patch directory.
    sandbox::WriteFile(patchDir + "/b@ckup/stale", "from an earlier run");
    UseUpdaterDir(dir.file("upd"));
    ASSERT_EQ(UPDTBackupOldPartition(fis.data(), int(fis.size())), 0);
    const char *names[] = {"RedBoot", "zImage",         "rd.gz",
                           "vendor",  "RedBoot Config", "FIS Directory"};
    for (size_t k = 0; k < 6; ++k) {
        qeltsim::FlashPartition p = sim.Partition(k);
        EXPECT_TRUE(Backup(names[k]) == sim.Image(p.start, p.size)) << names[k];
    }
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), "P:55:      ");
    std::string log = Log();
    const std::string upd = dir.file("upd");
    // The updater directory appears single-quoted, and the backup directory is removed and made
    // anew before any copy.
    EXPECT_NE(log.find("<11>szCmd=[/bin/rm -rf '" + upd + "/b@ckup'; /bin/mkdir -p '" + upd +
                       "/b@ckup']\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("<11>UPDTBackupOldPartition(L): command=[/bin/dd if='DEV4' of='" + upd +
                       "/b@ckup/mtd_RedBoot Config' bs=16384]\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(sim.Log(), std::vector<std::string>{}); // read as plain files, no request

    // A new backup starts from an empty directory.
    UseUpdaterDir(patchDir);
    ASSERT_EQ(UPDTBackupOldPartition(fis.data(), int(fis.size())), 0);
    EXPECT_NE(access((patchDir + "/b@ckup/stale").c_str(), F_OK), 0);
}

// An earlier run's backups may be all that is left of what it erased: they go aside, one
// generation, and an older generation already aside stays, as it was taken before that run.
TEST_F(FlashBackup, KeepsTheEarlierRunsBackupsAside)
{
    sandbox::WriteFile(patchDir + "/b@ckup/mtd_zImage", "the only good copy");
    ASSERT_EQ(UPDTBackupOldPartition(fis.data(), int(fis.size())), 0);
    EXPECT_EQ(testkit::ReadFile(patchDir + "/b@ckup.prev/mtd_zImage"), "the only good copy");
    EXPECT_TRUE(Backup("zImage") == sim.Image(0x40000, 0x100000));

    sim.WriteRaw(0x40000, std::string(0x100, '\0')); // torn by the run after
    ASSERT_EQ(UPDTBackupOldPartition(fis.data(), int(fis.size())), 0);
    EXPECT_EQ(testkit::ReadFile(patchDir + "/b@ckup.prev/mtd_zImage"), "the only good copy");
    EXPECT_TRUE(Backup("zImage") == sim.Image(0x40000, 0x100000));
    const std::string log = Log();
    EXPECT_NE(log.find("<11>UPDTBackupOldPartition(L): earlier backups kept in [" + patchDir +
                       "/b@ckup.prev], [" + patchDir + "/b@ckup] replaced\n"),
              std::string::npos)
        << log;
}

TEST_F(FlashBackup, StopsAtTheFirstCopyThatFails)
{
    std::remove(devs[3].c_str()); // vendor, the fourth record
    // With vendor's device gone the fourth copy fails: rd.gz, copied before it, exists, and
    // RedBoot Config, which comes after, was never made.
    ASSERT_EQ(UPDTBackupOldPartition(fis.data(), int(fis.size())), -1);
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), "P:40:      ");
    EXPECT_EQ(access((patchDir + "/b@ckup/mtd_rd.gz").c_str(), F_OK), 0);
    EXPECT_NE(access((patchDir + "/b@ckup/mtd_RedBoot Config").c_str(), F_OK), 0);
}

TEST_F(FlashBackup, RefusesARecordWithoutADeviceBeforeTouchingAnything)
{
    std::vector<qeltsim::FisRecord> records = UsualFisRecords();
    records.insert(records.begin() + 4, {"Unknown", 0x300000, 0x10000, 0});
    Flash(0x20000, records);
    fis = ReadFis();
    sandbox::WriteFile(patchDir + "/b@ckup/mtd_zImage", "the only good copy");
    // Clears the setup's messages so that only this call's lines are compared.
    NewLog();
    // The record without a device is found before any command runs, so the old backup stays and no
    // progress file appears.
    EXPECT_EQ(UPDTBackupOldPartition(fis.data(), int(fis.size())), -1);
    EXPECT_EQ(testkit::ReadFile(patchDir + "/b@ckup/mtd_zImage"), "the only good copy");
    EXPECT_NE(access("/tmp/update.progress", F_OK), 0);
    EXPECT_EQ(Log(), "<11>SzUPDTGetDeviceByName(L): unknown partition name [Unknown]\n"
                     "<11>UPDTBackupOldPartition(L): fail to get device path\n");
    // A null table and a zero count are both parameter errors.
    EXPECT_EQ(UPDTBackupOldPartition(nullptr, 1), -1);
    EXPECT_EQ(UPDTBackupOldPartition(fis.data(), 0), -1);
    EXPECT_EQ(Log(), "<11>UPDTBackupOldPartition(L): parameter error \n"
                     "<11>UPDTBackupOldPartition(L): parameter error \n");
}

// Blanks, quotes and "$(...)" in the updater directory stay part of one path: nothing beside
// it is removed, and the backup and the roll-back work on the right files.
TEST_F(FlashBackup, QuotesTheUpdaterDirectoryInEveryCommand)
{
    // The directory's name begins with "my" and a blank, so a command that split it would reach
    // the neighbouring "my" directory.
    sandbox::WriteFile(dir.file("my/keep"), "a neighbour");
    const std::string upd = dir.file("my patch's $(touch pwned) `touch pwned`");
    ASSERT_EQ(::mkdir(upd.c_str(), 0755), 0);
    UseUpdaterDir(upd);
    ASSERT_EQ(UPDTBackupOldPartition(fis.data(), int(fis.size())), 0);
    EXPECT_EQ(testkit::ReadFile(dir.file("my/keep")), "a neighbour");
    EXPECT_TRUE(Backup("rd.gz") == sim.Image(0x140000, 0x180000));

    std::string before = sim.Image();
    sim.WriteRaw(0x140000, std::string(0x1000, '\0')); // the patch changed rd.gz
    // NoteTouched records the changed range and fNeedUpdate marks rd.gz, so the roll-back restores
    // it and the whole image again matches the copy taken before.
    updt::flash::NoteTouched(0x140000, 0x1000);
    grgPatchInfo[2].fNeedUpdate = 1;
    ASSERT_EQ(UPDTRollBack(fis.data(), int(fis.size())), 0);
    EXPECT_TRUE(sim.Image() == before);
    EXPECT_NE(access("pwned", F_OK), 0);
    EXPECT_NE(access((upd + "/pwned").c_str(), F_OK), 0);
    EXPECT_NE(access(dir.file("pwned").c_str(), F_OK), 0);
}

// A command that would be cut names another file: the step fails instead, before it runs.
TEST_F(FlashBackup, FailsACommandThatWouldNotFit)
{
    // A 200-letter directory name pushes the first backup command past 256 bytes, so the backup
    // fails before any progress is written.
    const std::string upd = dir.file(std::string(200, 'd'));
    UseUpdaterDir(upd);
    NewLog();
    EXPECT_EQ(UPDTBackupOldPartition(fis.data(), int(fis.size())), -1);
    EXPECT_NE(Log().find("<11>UPDTBackupOldPartition(L): the backup command of [RedBoot] does "
                         "not fit in 256 bytes\n"),
              std::string::npos);
    EXPECT_NE(access("/tmp/update.progress", F_OK), 0);

    std::string before = sim.Image();
    grgPatchInfo[1].fNeedUpdate = 1;
    // Clearing the simulator's log lets the check below show that the refused restore made no
    // request.
    sim.ClearLog();
    EXPECT_EQ(UPDTRollBack(fis.data(), int(fis.size())), -1);
    EXPECT_NE(Log().find("<11>UPDTRollBack(L): the restore command of [zImage] does not fit in "
                         "256 bytes\n"),
              std::string::npos);
    EXPECT_EQ(sim.Log(), std::vector<std::string>{});
    EXPECT_TRUE(sim.Image() == before);
}

} // namespace
