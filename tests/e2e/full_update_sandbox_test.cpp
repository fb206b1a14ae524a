// Full updates end to end: the test build of the updater on the simulated flash, in the
// appliance sandbox, with real ext2 root, eMMC and boot-device partitions, real xz and the
// appliance's cksum. Each scenario asserts the exit status, the progress records in order, the
// last record, the update log, the flash and boot files byte for byte, the staged files, and
// that nothing stays mounted or locked.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "full_update_fixture.hpp"
#include "qelt.h"
#include "qeltsim.hpp"
#include "sandbox.hpp"
#include "testkit.hpp"
#include "updater.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;
using sandbox::RunResult;

// ---- Success on each model ----------------------------------------------------------------

TEST_F(FullUpdate, FlashModelSucceeds)
{
    Appliance(Model::Flash);
    Patch();
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 0) << r.err;

    std::vector<std::string> records = Records();
    std::vector<std::string> head(records.begin(),
                                  records.begin() + std::min<size_t>(5, records.size()));
    EXPECT_EQ(head, (std::vector<std::string>{"A10", "P0", "P10", "P20", "P30"}));
    std::vector<std::string> tail(records.end() - std::min<size_t>(3, records.size()),
                                  records.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"C100", "R0", "R0"}));
    EXPECT_NE(std::find(records.begin(), records.end(), "P100"), records.end());
    EXPECT_NE(std::find(records.begin(), records.end(), "C70"), records.end());
    EXPECT_EQ(Progress(), Record('R', 0));

    // The images written, the rest of each partition erased, the boot loader left alone.
    EXPECT_EQ(Partition(0x040000, 0x100000), new_.zImage + std::string(0x100000 - 0x90000, '\xFF'));
    EXPECT_EQ(Partition(0x140000, 0x180000), new_.rd + std::string(0x80000, '\xFF'));
    EXPECT_EQ(Partition(0x2C0000, 0x040000), new_.vendor + std::string(0x2C000, '\xFF'));
    EXPECT_EQ(Partition(0x000000, 0x040000), flashBefore_.substr(0, 0x40000));
    EXPECT_EQ(Partition(0x300000, 0x020000), flashBefore_.substr(0x300000, 0x20000));
    std::vector<fis_image_desc> fis(6);
    int end = 6 * 256;
    ASSERT_EQ(QELTMTDGetPartitionInfo("/dev/mtd5", fis.data(), end, &end), 6);
    EXPECT_EQ(fis[1].data_length, 0x90000u);
    EXPECT_EQ(fis[2].data_length, 0x100000u);
    EXPECT_EQ(fis[3].data_length, 0x14000u);
    EXPECT_EQ(fis[0].data_length, 0x40000u); // the boot loader left alone
    for (const std::string &line : sim_->Log())
        EXPECT_EQ(line.find("/dev/mtd0 0x"), std::string::npos) << line;

    // Staged beside the volume, the System Migration copy on the root partition.
    EXPECT_EQ(sandbox::ReadFile(Staged("QeltUpgrade.tar")), payload_);
    EXPECT_EQ(QLIBCChecksumVerifyDir("/volume1"), 0);
    EXPECT_EQ(sandbox::ReadFile(Staged("QeltUpgradePackages/base.spk")), "package");
    EXPECT_EQ(sandbox::ReadFile(Staged("QeltUpgradeIndexdb.txz")), "index");
    EXPECT_TRUE(Logged("successfully backup image for System Migration"));
    EXPECT_EQ(UpdateLog().back(), "Congratulations!! The update has been completed!!");
    // The System Migration copy verifies with -a under the root partition's mount.
    fs::create_directories("/run/rootlook");
    ASSERT_EQ(mount("/dev/sda1", "/run/rootlook", "ext2", 0, nullptr), 0);
    RunResult verify = sandbox::RunProgram({sandbox::UpdaterPath(), "-a", "/run/rootlook"});
    EXPECT_EQ(verify.exitCode, 0) << verify.err;
    EXPECT_EQ(sandbox::ReadFile("/run/rootlook/.qelt/patch/zImage"), new_.zImage);
    umount("/run/rootlook");
    EXPECT_FALSE(sim_->DriverBufferReserved());
    ExpectNothingLeft();
}

TEST_F(FullUpdate, EmmcModelSucceeds)
{
    Appliance(Model::Emmc);
    Patch();
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> records = Records();
    std::vector<std::string> head(records.begin(),
                                  records.begin() + std::min<size_t>(9, records.size()));
    EXPECT_EQ(head, (std::vector<std::string>{"A10", "P0", "P10", "P20", "P30", "P40", "P50", "P60",
                                              "P70"}));
    EXPECT_EQ(BootFile("zImage"), new_.zImage);
    EXPECT_EQ(BootFile("rd.bin"), new_.rd);
    EXPECT_EQ(BootFile("vendor"), new_.vendor);
    EXPECT_EQ(sandbox::ReadFile("/volume1/qeltb@ckup/zImage"), oldBoot_.zImage);
    EXPECT_EQ(Partition(0x040000, 0x90000), new_.zImage);
    ExpectNothingLeft();
}

TEST_F(FullUpdate, BootDeviceModelSucceedsWithoutTouchingFlash)
{
    Appliance(Model::BootDevice);
    Patch();
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> records = Records();
    std::vector<std::string> head(records.begin(),
                                  records.begin() + std::min<size_t>(10, records.size()));
    EXPECT_EQ(head, (std::vector<std::string>{"A10", "P0", "P10", "P30", "P40", "P60", "P70", "P80",
                                              "P100", "C0"}));
    EXPECT_EQ(BootFile("zImage"), new_.zImage);
    EXPECT_EQ(BootFile("rd.bin"), new_.rd);
    EXPECT_EQ(sandbox::ReadFile("/proc/sys/kernel/qelt_install_flag"), "0");
    for (const std::string &line : sim_->Log())
        EXPECT_EQ(line.find("/dev/mtd"), std::string::npos) << line;
    ExpectFlashUntouched();
    ExpectNothingLeft();
}

// ---- Failures that end with their code --------------------------------------------------------

// A patch list without one part's lines: the install of that part's boot file fails.
void DropListLines(const std::string &part)
{
    std::string kept;
    std::istringstream in(sandbox::ReadFile(std::string(kPatch) + "/checksum.qelt"));
    for (std::string line; std::getline(in, line);)
        if (line.find(part) == std::string::npos)
            kept += line + "\n";
    sandbox::WriteFile(std::string(kPatch) + "/checksum.qelt", kept);
}

// The CRC of the file's line in the patch list that never matches: its verification fails.
void SpoilListLine(const std::string &name)
{
    std::string text = sandbox::ReadFile(std::string(kPatch) + "/checksum.qelt");
    size_t at = text.find(" " + name + " ");
    ASSERT_NE(at, std::string::npos) << name;
    text[text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1] ^= 1;
    sandbox::WriteFile(std::string(kPatch) + "/checksum.qelt", text);
}

// One fault or broken file, one run: its code, its record, its update-log line, and what the
// tail must have left behind.
struct FaultCase {
    const char *name;
    Model model = Model::Flash;
    std::function<void(FullUpdate &)> before = {}; // before the appliance is made (its images)
    std::function<void(FullUpdate &)> fault = {};  // after the appliance and the patch
    std::vector<std::string> args = {};
    std::string argv0 = std::string(kPatch) + "/updater";
    int code = 0;
    char phase = 'A';
    bool flashUntouched = true;
    std::function<void(FullUpdate &)> check = {}; // what only this row shows
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
}

class FullUpdateFault : public FullUpdate, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FullUpdateFault, EndsWithItsCodeAndRecord)
{
    const FaultCase &c = GetParam();
    if (c.before)
        c.before(*this);
    Appliance(c.model);
    Patch();
    if (c.fault)
        c.fault(*this);
    RunResult r = Run(c.args, c.argv0);
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    EXPECT_EQ(Progress(), Record(c.phase, -c.code));
    EXPECT_EQ(UpdateLog().back(),
              "Failed to accomplish the update! (errno = " + std::to_string(c.code) + ")");
    if (c.flashUntouched)
        ExpectFlashUntouched();
    if (c.check)
        c.check(*this);
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Codes, FullUpdateFault,
    ::testing::Values(
        // The updater's directory is gone: nothing is done but the release.
        FaultCase{.name = "UpdaterDirectoryMissing",
                  .argv0 = "/volume1/gone/updater",
                  .code = 3,
                  .check =
                      [](FullUpdate &t) {
                          EXPECT_EQ(t.sim_->Log(), std::vector<std::string>{"DRIVERBUFFER 0 -> 0"});
                      }},
        FaultCase{.name = "InstallationEnvironmentWithoutRootDisk",
                  .before =
                      [](FullUpdate &t) {
                          t.root_.reset(); // no /dev/sda1
                          sandbox::SetInitrd(false);
                      },
                  .code = 5},
        // A required file missing on the boot-device partition has nothing to back up.
        FaultCase{
            .name = "BootDeviceBackupFailure",
            .model = Model::BootDevice,
            .before = [](FullUpdate &t) { t.oldBoot_.rd.clear(); },
            .code = 15,
            .phase = 'P',
            .check = [](FullUpdate &t) { EXPECT_EQ(t.BootFile("zImage"), t.oldBoot_.zImage); }},
        // A patch list without a ramdisk line fails the install after the zImage went in:
        // it is restored from the volume's backup.
        FaultCase{
            .name = "BootDeviceInstallFailure",
            .model = Model::BootDevice,
            .fault = [](FullUpdate &) { DropListLines("rd."); },
            .code = 16,
            .phase = 'P',
            .check = [](FullUpdate &t) { EXPECT_EQ(t.BootFile("zImage"), t.oldBoot_.zImage); }},
        FaultCase{.name = "EmptyFisDirectory",
                  .fault =
                      [](FullUpdate &t) {
                          t.sim_->WriteFisDirectory(5, {});
                          t.flashBefore_ = t.sim_->Image();
                      },
                  .code = 18,
                  .phase = 'P'},
        FaultCase{.name = "ImagesBeyondTheFlash",
                  .before =
                      [](FullUpdate &t) {
                          t.new_.rd = testkit::SeededBytes(0x300000, 13); // more than the flash
                      },
                  .code = 19,
                  .phase = 'P'},
        // The FIS entry of the second partition cannot be rewritten: the flash patch fails and
        // every partition and the directory are put back as they were.
        FaultCase{
            .name = "FlashPatchRolledBack",
            .fault = [](FullUpdate &t) { t.sim_->FailRequest("FISENTRY", "*", 2, EIO); },
            .code = 20,
            .phase = 'P',
            .check = [](FullUpdate &t) { EXPECT_FALSE(fs::exists(t.Staged("QeltUpgrade.tar"))); }},
        // A link planted at the eMMC boot partition's mount point: nothing is mounted through
        // it, before any boot file or flash is touched.
        FaultCase{.name = "PlantedLinkAtTheEmmcMountPoint",
                  .model = Model::Emmc,
                  .fault =
                      [](FullUpdate &) {
                          fs::create_directories("/run/elsewhere");
                          ASSERT_EQ(symlink("/run/elsewhere", "/tmp/bootmnt"), 0);
                      },
                  .code = 21,
                  .phase = 'P',
                  .check =
                      [](FullUpdate &t) {
                          EXPECT_FALSE(t.Mounted("/run/elsewhere"));
                          EXPECT_EQ(t.BootFile("zImage"), t.oldBoot_.zImage);
                      }},
        // The driver buffer refused: nothing written, the tail still releases.
        FaultCase{
            .name = "ReservationRefused",
            .fault = [](FullUpdate &t) { t.sim_->FailRequest("DRIVERBUFFER", "*", 1, EINVAL); },
            .code = 23,
            .check =
                [](FullUpdate &t) {
                    EXPECT_EQ(sandbox::ReadFile("/tmp/update.message"),
                              "extramsg=\"Please reboot the system and upgrade "
                              "immediately.\"\n");
                    std::vector<std::string> log = t.sim_->Log();
                    ASSERT_FALSE(log.empty());
                    EXPECT_EQ(log.back(), "DRIVERBUFFER 0 -> 0");
                }},
        // The release refused after a good update: a failure, but nothing rolled back.
        FaultCase{
            .name = "ReleaseRefusedAfterSuccess",
            .fault = [](FullUpdate &t) { t.sim_->FailRequest("DRIVERBUFFER", "*", 2, EINVAL); },
            .code = 23,
            .phase = 'R',
            .flashUntouched = false,
            .check =
                [](FullUpdate &t) {
                    EXPECT_TRUE(fs::exists(t.Staged("QeltUpgrade.tar")));
                    EXPECT_EQ(t.Partition(0x040000, 0x90000), t.new_.zImage);
                }},
        // An archive that is not xz data fails the staging and the flash is rolled back.
        FaultCase{.name = "StagingRolledBack",
                  .fault =
                      [](FullUpdate &) {
                          sandbox::WriteFile(std::string(kPatch) + "/hda1.tgz", "gzip, not xz");
                      },
                  .args = {"-x"},
                  .code = 26,
                  .phase = 'C',
                  .check =
                      [](FullUpdate &t) {
                          EXPECT_FALSE(fs::exists(t.Staged("QeltUpgrade.tar")));
                          EXPECT_FALSE(fs::exists(t.Staged("QeltUpgradePackages")));
                      }},
        // Without the flash update there is nothing to roll back, nothing reserved or written;
        // the release is issued all the same.
        FaultCase{.name = "StagingWithoutFlashUpdate",
                  .fault =
                      [](FullUpdate &) {
                          sandbox::WriteFile(std::string(kPatch) + "/noflashupdate", "");
                          sandbox::WriteFile(std::string(kPatch) + "/hda1.tgz", "gzip, not xz");
                      },
                  .args = {"-x"},
                  .code = 26,
                  .phase = 'C',
                  .check =
                      [](FullUpdate &t) {
                          EXPECT_EQ(t.Records().front(), "C0");
                          EXPECT_FALSE(t.Logged("UPDTRollBack"));
                          EXPECT_EQ(t.sim_->Log(), std::vector<std::string>{"DRIVERBUFFER 0 -> 0"});
                      }},
        // A failed copy for System Migration ends a dual-head update with the roll-back.
        FaultCase{.name = "MigrationCopyOnDualHeadRolledBack",
                  .fault =
                      [](FullUpdate &) {
                          sandbox::WriteFile("/tmp/.dualhead", "");
                          sandbox::WriteFile(std::string(kPatch) + "/unlisted", "no checksum line");
                      },
                  .code = 61,
                  .phase = 'C'}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Roll-backs -----------------------------------------------------------------------------

TEST_F(FullUpdate, FailedFlashPatchOnEmmcRestoresTheBootFilesOnThePartition)
{
    Appliance(Model::Emmc);
    Patch();
    sim_->FailRequest("FISENTRY", "*", 2, EIO);
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 20) << r.err;
    ExpectFlashUntouched();
    EXPECT_EQ(BootFile("zImage"), oldBoot_.zImage);
    EXPECT_EQ(BootFile("rd.gz"), oldBoot_.rd);
    ExpectNothingLeft();
}

// On the eMMC model the boot files go in first: an install that fails part-way leaves the
// partition as it was, every file byte for byte, and the flash is never reached.
TEST_F(FullUpdate, FailedEmmcInstallRestoresTheBootPartition)
{
    Appliance(Model::Emmc);
    Patch();
    DropListLines("rd."); // fails at the ramdisk, after the zImage went in
    const std::map<std::string, std::string> before = BootFiles();
    ASSERT_EQ(before.at("zImage"), oldBoot_.zImage);
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 16) << r.err;
    EXPECT_EQ(Progress(), Record('P', -16));
    EXPECT_TRUE(Logged("file [/tmp/bootmnt/zImage] process done"));
    EXPECT_TRUE(BootFiles() == before) << "the boot partition changed";
    ExpectFlashUntouched();
    ExpectNothingLeft();
}

// A failed verification of the installed boot files puts back every file the install replaced.
TEST_F(FullUpdate, FailedEmmcVerificationRestoresTheBootFiles)
{
    Appliance(Model::Emmc);
    Patch();
    SpoilListLine("zImage");
    const std::map<std::string, std::string> before = BootFiles();
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 21) << r.err;
    EXPECT_EQ(Progress(), Record('P', -21));
    EXPECT_TRUE(Logged("failed to verify images"));
    std::map<std::string, std::string> after = BootFiles();
    EXPECT_EQ(after["rd.bin"], new_.rd); // the install did reach the partition
    for (const char *name : {"zImage", "rd.gz", "vendor"})
        EXPECT_TRUE(after[name] == before.at(name)) << name << " not restored";
    ExpectFlashUntouched();
    ExpectNothingLeft();
}

// A zImage checksum line that never matches: five installs, then the roll-back puts the old
// boot files back under the lock.
TEST_F(FullUpdate, FifthFailedBootVerificationRollsBack)
{
    Appliance(Model::BootDevice);
    Patch();
    sandbox::ChecksumListFixture list(kPatch);
    std::string text = sandbox::ReadFile(std::string(kPatch) + "/checksum.qelt");
    size_t at = text.find(" zImage ");
    ASSERT_NE(at, std::string::npos);
    text[text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1] ^= 1;
    sandbox::WriteFile(std::string(kPatch) + "/checksum.qelt", text);

    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 21) << r.err;
    std::vector<std::string> records = Records();
    EXPECT_EQ(std::count(records.begin(), records.end(), "P60"), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(Logged("failed to verify images, retry " + std::to_string(i))) << i;
    EXPECT_EQ(Progress(), Record('P', -21));
    EXPECT_EQ(BootFile("zImage"), oldBoot_.zImage);
    EXPECT_EQ(BootFile("rd.gz"), oldBoot_.rd);
    ExpectNothingLeft();
}

TEST_F(FullUpdate, GroupUpdateFailingVerificationDoesNotRollBack)
{
    Appliance(Model::BootDevice);
    Patch();
    std::string text = sandbox::ReadFile(std::string(kPatch) + "/checksum.qelt");
    text[0] ^= 1; // the VERSION line's CRC; the zImage line is spoiled below
    size_t at = text.find(" zImage ");
    text[text.rfind('\n', at) + 1] ^= 1;
    sandbox::WriteFile(std::string(kPatch) + "/checksum.qelt", text);
    RunResult r = Run({"-g"});
    EXPECT_EQ(r.exitCode, 21) << r.err;
    std::vector<std::string> records = Records();
    EXPECT_EQ(std::count(records.begin(), records.end(), "P60"), 1);
    EXPECT_EQ(BootFile("zImage"), new_.zImage); // no restore with -g
    ExpectNothingLeft();
}

TEST_F(FullUpdate, FailedMigrationCopyOnSingleHeadIsOnlyLogged)
{
    Appliance(Model::Flash);
    Patch();
    sandbox::WriteFile(std::string(kPatch) + "/unlisted", "no checksum line");
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Logged("failed to get checksum, file(unlisted), Error[1]"));
    EXPECT_TRUE(fs::exists(Staged("QeltUpgrade.tar")));
    ExpectNothingLeft();
}

// What a finished update staged is for the new system: when a later run with the same patch
// fails and rolls the flash back, the staged files must go too. The first run proves they
// were there; each row fails the second run at another step.
struct RestagedCase {
    const char *name;
    std::function<void(FullUpdate &)> fault;
    std::vector<std::string> args;
    int code;
};

void PrintTo(const RestagedCase &c, std::ostream *os)
{
    *os << c.name;
}

class FullUpdateRestaged : public FullUpdate, public ::testing::WithParamInterface<RestagedCase> {};

TEST_P(FullUpdateRestaged, RollBackRemovesTheStagedFiles)
{
    const RestagedCase &c = GetParam();
    const std::vector<std::string> staged = {"QeltUpgrade.tar", "QeltUpgradePackages/base.spk",
                                             "QeltUpgradeIndexdb.txz",
                                             "QeltUpgradeQelthdpackImg.txz"};
    Appliance(Model::Flash);
    Patch();
    RunResult first = Run();
    ASSERT_EQ(first.exitCode, 0) << first.err;
    for (const std::string &name : staged)
        ASSERT_TRUE(fs::exists(Staged(name))) << name << " was not staged";

    flashBefore_ = sim_->Image();
    Patch(); // the staging took the archives out of the patch
    c.fault(*this);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    ExpectFlashUntouched();
    for (const std::string &name : staged)
        EXPECT_FALSE(fs::exists(Staged(name))) << name << " left staged";
    EXPECT_FALSE(fs::exists(Staged("QeltUpgradePackages")));
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    SecondRun, FullUpdateRestaged,
    ::testing::Values(
        RestagedCase{"FlashPatch",
                     [](FullUpdate &t) { t.sim_->FailRequest("FISENTRY", "*", 2, EIO); },
                     {},
                     20},
        RestagedCase{"MigrationCopyOnDualHead",
                     [](FullUpdate &) {
                         sandbox::WriteFile("/tmp/.dualhead", "");
                         sandbox::WriteFile(std::string(kPatch) + "/unlisted", "no checksum line");
                     },
                     {},
                     61},
        RestagedCase{"Staging",
                     [](FullUpdate &) {
                         sandbox::WriteFile(std::string(kPatch) + "/hda1.tgz", "gzip, not xz");
                     },
                     {"-x"},
                     26}),
    [](const auto &info) { return std::string(info.param.name); });

// A roll-back that fails leaves the flash half old, half new: the backups beside the patch are
// then the only copy of the old flash and stay, whole. (A roll-back that succeeds removes them:
// the FlashPatchRolledBack row.)
TEST_F(FullUpdate, FailedRollBackKeepsTheFlashBackups)
{
    Appliance(Model::Flash);
    Patch();
    sim_->FailRequest("FISENTRY", "*", 2, EIO); // the patch of the second partition
    sim_->FailRequest("FISENTRY", "*", 3, EIO); // the roll-back of the first
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 20) << r.err;
    EXPECT_EQ(Progress(), Record('P', -20));
    EXPECT_TRUE(Logged("UPDTRollBack() fail"));
    const std::string backups = std::string(kPatch) + "/b@ckup/";
    for (const qeltsim::FlashPartition &p : qeltsim::Sim::DefaultNorLayout()) {
        SCOPED_TRACE(p.name);
        ASSERT_TRUE(fs::exists(backups + "mtd_" + p.name));
        EXPECT_TRUE(sandbox::ReadFile(backups + "mtd_" + p.name) ==
                    flashBefore_.substr(p.start, p.size));
    }
    EXPECT_FALSE(Mounted("/tmp/bootmnt"));
    EXPECT_FALSE(Mounted("/tmpRoot"));
    EXPECT_EQ(sim_->Violations(), std::vector<std::string>{}) << sim_->Table();
}

// ---- The driver buffer ------------------------------------------------------------------------

TEST_F(FullUpdate, KernelWithoutTheCallUpdatesAsUsual)
{
    Appliance(Model::Flash);
    Patch();
    sim_->SetResult("DRIVERBUFFER", -ENOSYS);
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Partition(0x040000, 0x90000), new_.zImage);
}

// ---- Refusals before anything is written -----------------------------------------------------

struct RefusalCase {
    const char *name;
    std::string patchVersion;
    std::string installed;
    std::vector<std::string> args;
    int code;
    std::string extramsg; // "" : no message file
};

void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << c.name;
}

class FullUpdateRefusal : public FullUpdate, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FullUpdateRefusal, EndsWithItsCodeAndTouchesNothing)
{
    const RefusalCase &c = GetParam();
    Appliance(Model::Flash);
    Patch(c.patchVersion);
    if (c.installed == "-") // the installed system's platform string is unreadable
        sandbox::WriteFile("/etc.defaults/qeltinfo.conf", "os_name=\"ORW\"\n");
    else if (!c.installed.empty())
        sandbox::WriteFile("/etc.defaults/VERSION", c.installed);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    EXPECT_EQ(Progress(), Record('A', -c.code));
    EXPECT_EQ(UpdateLog().back(),
              "Failed to accomplish the update! (errno = " + std::to_string(c.code) + ")");
    if (c.extramsg.empty())
        EXPECT_FALSE(fs::exists("/tmp/update.message"));
    else
        EXPECT_EQ(sandbox::ReadFile("/tmp/update.message"), "extramsg=\"" + c.extramsg + "\"\n");
    ExpectFlashUntouched();
    EXPECT_FALSE(fs::exists(Staged("QeltUpgrade.tar")));
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Codes, FullUpdateRefusal,
    ::testing::Values(
        RefusalCase{"IntermediateVersionFirst",
                    PatchVersion(8001),
                    SysVersion(7320),
                    {},
                    20,
                    "Please upgrade to ORW 6.0-7321 first."},
        RefusalCase{"SameBuild", PatchVersion(8000), "", {}, 10, ""},
        RefusalCase{"OtherPlatform", PatchVersion(8001, "qelt_other"), "", {}, 12, ""},
        RefusalCase{"SmallUpdateOtherPlatform",
                    PatchVersion(8001, "qelt_other"),
                    "",
                    {"-r", "/volume1"},
                    12,
                    ""},
        RefusalCase{"PatchRecordIncomplete", "unique=\"qelt_armada_x31\"\n", "", {}, 7, ""},
        RefusalCase{"PatchWithoutPlatform", "majorversion=\"6\"\n", "", {}, 9, ""},
        RefusalCase{
            "InstalledRecordIncomplete", PatchVersion(8001), "majorversion=\"6\"\n", {}, 6, ""},
        RefusalCase{"InstalledWithoutPlatform", PatchVersion(8001), "-", {}, 8, ""},
        RefusalCase{"PatchMajorTooOld", PatchVersion(8001, kUnique, 1), "", {}, 13, ""},
        RefusalCase{"SystemPartitionTooSmall",
                    PatchVersion(8001, kUnique, 6, 9999999),
                    "",
                    {},
                    16,
                    "System volume is insufficient to extract upgrade patch, please backup all "
                    "files and restore to factory default."}),
    [](const auto &info) { return std::string(info.param.name); });

// The two codes of the working directory, provoked in a run as another user (root opens and
// enters any directory).
class FullUpdateAsUser : public FullUpdate {
  protected:
    RunResult RunAsUser(const std::string &cwd)
    {
        // The simulator's state stays reachable for the other user.
        EXPECT_EQ(chmod(dir_.path().c_str(), 0777), 0);
        for (const auto &e : fs::directory_iterator(dir_.path()))
            EXPECT_EQ(chmod(e.path().c_str(), 0666), 0);
        return sandbox::RunProgram({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    "bash", "-c", "exec -a \"$0\" \"$@\"",
                                    std::string(kPatch) + "/updater", sandbox::UpdaterPath()},
                                   {.cwd = cwd});
    }
};

// A working directory that cannot be opened ends with 1, without a release.
TEST_F(FullUpdateAsUser, WorkingDirectoryNotOpenableEndsWith1)
{
    Appliance(Model::Flash);
    Patch();
    fs::create_directories("/run/start");
    ASSERT_EQ(chmod("/run/start", 0311), 0);
    RunResult r = RunAsUser("/run/start");
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(Progress(), Record('A', -1));
    EXPECT_EQ(sim_->Log(), std::vector<std::string>{});
    ExpectFlashUntouched();
}

// The saved directory can no longer be entered when the run ends (the patch's own program took
// it away): whatever the run's code was, it ends with 2.
TEST_F(FullUpdateAsUser, NoReturnToTheSavedDirectoryEndsWith2)
{
    Appliance(Model::Flash);
    Patch();
    fs::create_directories("/run/start");
    ASSERT_EQ(chown("/run/start", 65534, 65534), 0);
    sandbox::WriteFile("/var/log/qeltupdate.log", "", 0666);
    ASSERT_EQ(chmod("/var/log/qeltupdate.log", 0666), 0); // whatever the umask made of it
    sandbox::WriteFile(std::string(kPatch) + "/updater_manutil",
                       "#!/bin/sh\nchmod 0444 /run/start\n", 0755);
    RunResult r = RunAsUser("/run/start");
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(Progress().substr(1), ":-2:");
    EXPECT_EQ(UpdateLog().back(), "Failed to accomplish the update! (errno = 2)");
}

// ---- Options and the tail ---------------------------------------------------------------------

TEST_F(FullUpdate, SmallUpdateWithoutMigrationCopyStagesNothing)
{
    Appliance(Model::Flash);
    Patch();
    RunResult r = Run({"-r", "/volume1", "-s"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Progress(), Record('S', 0));
    EXPECT_FALSE(fs::exists(Staged("QeltUpgrade.tar")));
    EXPECT_FALSE(fs::exists(Staged("QeltUpgrade.tar.gz")));
    EXPECT_FALSE(Logged("successfully backup image for System Migration"));
    EXPECT_EQ(Partition(0x040000, 0x90000), new_.zImage);
}

// The update keeps its caller's umask and adds 022 to it: what it makes is never writable by
// others, and never more readable than the caller asked.
struct UmaskCase {
    const char *mask;
    mode_t mode;
};

void PrintTo(const UmaskCase &c, std::ostream *os)
{
    *os << "umask " << c.mask;
}

class FullUpdateUmask : public FullUpdate, public ::testing::WithParamInterface<UmaskCase> {};

TEST_P(FullUpdateUmask, MakesItsFilesUnderTheCallersUmaskWith022Added)
{
    const UmaskCase &c = GetParam();
    Appliance(Model::Flash);
    Patch();
    RunResult r = BoundedRun({}, c.mask);
    ASSERT_TRUE(r.exited) << "no end within " << e2e::kRunBound << " s";
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string made[] = {Staged("QeltUpgrade.tar"), Staged("checksum.qelt"),
                                "/var/log/qeltupdate.log", "/tmp/update.progress"};
    for (const std::string &path : made) {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, c.mode) << path << " has mode " << std::oct << st.st_mode;
    }
}

INSTANTIATE_TEST_SUITE_P(CallersUmask, FullUpdateUmask,
                         ::testing::Values(UmaskCase{"077", 0600}, UmaskCase{"027", 0640},
                                           UmaskCase{"000", 0644}),
                         [](const auto &info) { return std::string("Umask") + info.param.mask; });

// After a failure on build 7135 the tail takes the reason "orw-upgrade" out of the runtime list
// of every package service, and only theirs; on any other build it leaves every list alone.
struct ReasonCase {
    const char *name;
    int build;
    int code;
    bool packageReset;
};

void PrintTo(const ReasonCase &c, std::ostream *os)
{
    *os << c.name;
}

class FullUpdateReason : public FullUpdate, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(FullUpdateReason, ResetsTheUpgradeReasonOfPackageServicesOn7135Only)
{
    const ReasonCase &c = GetParam();
    Appliance(Model::Flash);
    Patch(PatchVersion(8001, "qelt_other")); // any failure will do
    sandbox::WriteFile("/etc.defaults/VERSION", SysVersion(c.build));
    const std::string base = "/usr/qelt/etc/qeltservice.d/";
    const std::string runtime = "/run/qeltservice/service/";
    const std::string reasons = "{\"custom\": [\"orw-upgrade\", \"x\"]}";
    for (const char *package : {"yes", "no"}) {
        const std::string name = std::string(package) == "yes" ? "pkg" : "plain";
        sandbox::WriteFile(base + name + ".cfg",
                           "{\"auto_start\": \"yes\", \"init_job_map\": {\"upstart\": [\"job\"]}, "
                           "\"is_package\": \"" +
                               std::string(package) + "\"}");
        sandbox::WriteFile(runtime + name + ".cfg", reasons);
    }
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    EXPECT_EQ(Logged("Start reset reason for v.7135 "), c.packageReset);
    std::string pkg = sandbox::ReadFile(runtime + "pkg.cfg");
    if (c.packageReset) {
        EXPECT_EQ(pkg.find("orw-upgrade"), std::string::npos) << pkg;
        EXPECT_NE(pkg.find("\"x\""), std::string::npos) << pkg;
    } else {
        EXPECT_EQ(pkg, reasons);
    }
    EXPECT_EQ(sandbox::ReadFile(runtime + "plain.cfg"), reasons);
}

INSTANTIATE_TEST_SUITE_P(Builds, FullUpdateReason,
                         ::testing::Values(ReasonCase{"Build7135", 7135, 20, true},
                                           ReasonCase{"Build7136", 7136, 20, false},
                                           ReasonCase{"Build7134", 7134, 20, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Another process holds the progress file's lock for the whole run: the update still ends.
TEST_F(FullUpdate, ProgressFileHeldByAnotherProcess)
{
    Appliance(Model::Flash);
    Patch();
    sandbox::WriteFile("/tmp/update.progress", "held");
    int fd = open("/tmp/update.progress", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), "held");
    close(fd);
}

} // namespace
