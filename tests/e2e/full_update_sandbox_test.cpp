// Full updates end to end: the test build of the updater on the simulated flash, in the
// appliance sandbox, with real ext2 root, eMMC and boot-device partitions, real xz and the
// appliance's cksum. Each scenario asserts the exit status, the progress records in order, the
// last record, the update log, the flash and boot files byte for byte, the staged files, and
// that nothing stays mounted or locked.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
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

#include "checksum_list_fixture.hpp"
#include "qelt.h"
#include "qeltsim.hpp"
#include "sandbox.hpp"
#include "testkit.hpp"
#include "updater.h"

namespace {

namespace fs = std::filesystem;
using sandbox::RunResult;

constexpr const char *kPatch = "/volume1/upd@te";
constexpr const char *kTrace = "/run/progress.trace";
constexpr const char *kUnique = "qelt_armada_x31";
constexpr uint32_t kBlock = 0x20000;

std::string SysVersion(int build)
{
    return "majorversion=\"6\"\nminorversion=\"1\"\nbuildphase=\"3\"\nproductversion=\"6.1.0\"\n"
           "buildnumber=\"" +
           std::to_string(build) + "\"\n";
}

std::string PatchVersion(int build, const char *unique = kUnique, int major = 6,
                         long long extractKB = 600)
{
    return std::string("unique=\"") + unique + "\"\nmajorversion=\"" + std::to_string(major) +
           "\"\nminorversion=\"2\"\nbuildphase=\"0\"\nproductversion=\"6.2.0\"\nbuildnumber=\"" +
           std::to_string(build) + "\"\nextractsize=\"" + std::to_string(extractKB) +
           "\"\npackageextractsize=\"16\"\nindexdbextractsize=\"10\"\n"
           "qelthdpackimgextractsize=\"20\"\n";
}

// The model the appliance is: where its boot files live.
enum class Model { Flash, Emmc, BootDevice };

struct Images {
    std::string redboot = testkit::SeededBytes(0x9000, 1);
    std::string zImage = testkit::SeededBytes(0x90000, 2);
    std::string rd = testkit::SeededBytes(0x100000, 3);
    std::string vendor = testkit::SeededBytes(0x14000, 4);
};

class FullUpdate : public ::testing::Test {
  protected:
    void SetUp() override
    {
        SANDBOX_REQUIRED();
        sim_ = std::make_unique<qeltsim::Sim>(dir_.file("sim.state"));
        sandbox::WriteFile("/etc.defaults/qeltinfo.conf",
                           std::string("unique=\"") + kUnique + "\"\n");
        sandbox::WriteFile("/etc.defaults/VERSION", SysVersion(8000));
        sandbox::SetSfdiskOutput(1, "/dev/sda1 2048 4982527 4980480 fd Linux raid autodetect\n");
        root_ = std::make_unique<sandbox::BlockDevice>(
            "sda1", sandbox::MakeExt2Image({{"etc/keep", "old system"}}, 8192));
    }

    // The appliance of one model with the old boot files and flash.
    void Appliance(Model model)
    {
        model_ = model;
        sim_->SetupDefaultNor("/dev");
        sim_->WriteRaw(0x000000, old_.redboot);
        sim_->WriteRaw(0x040000, old_.zImage.substr(0, 0x100000));
        sim_->WriteRaw(0x140000, old_.rd);
        sim_->WriteRaw(0x2C0000, old_.vendor);
        sim_->SetLocked(0, 0x340000, true); // the flash powers up locked
        std::vector<sandbox::ImageFile> boot = {{"zImage", oldBoot_.zImage},
                                                {"rd.gz", oldBoot_.rd},
                                                {"vendor", oldBoot_.vendor},
                                                {"checksum.qelt", "old list\n"}};
        std::erase_if(boot, [](const sandbox::ImageFile &f) { return f.contents.empty(); });
        if (model == Model::Emmc) {
            sandbox::WriteFile("/etc.defaults/qeltinfo.conf",
                               std::string("unique=\"") + kUnique +
                                   "\"\nsupport_emmc_boot=\"yes\"\n");
            boot_ =
                std::make_unique<sandbox::BlockDevice>("sda4", sandbox::MakeExt2Image(boot, 8192));
        } else if (model == Model::BootDevice) {
            sandbox::SetKernelFlag("qelt_dyn_module", "1\n");
            sandbox::SetKernelFlag("qelt_install_flag", "");
            boot_ = std::make_unique<sandbox::BlockDevice>("qeltboot2",
                                                           sandbox::MakeExt2Image(boot, 8192));
        }
        flashBefore_ = sim_->Image();
    }

    // The patch: images, its version record, the checksum list of its system files (the rd.bin
    // line carries "rd.gz" in a field the verification ignores, so the boot partition's list
    // selects it), the xz archive and the packages.
    void Patch(const std::string &version = PatchVersion(8001))
    {
        fs::create_directories(kPatch);
        sandbox::ChecksumListFixture list(kPatch);
        list.AddFile("VERSION", version);
        list.AddFile("zImage", new_.zImage);
        list.AddFile("rd.bin", new_.rd);
        list.LineOf("rd.bin").sum += " rd.gz";
        list.AddFile("vendor", new_.vendor);
        sandbox::WriteFile(std::string(kPatch) + "/RedBoot.msys", old_.redboot); // the same
        sandbox::WriteFile("/run/payload", payload_);
        RunResult xz = sandbox::RunProgram(
            {"/bin/sh", "-c", "xz -c /run/payload > '/volume1/upd@te/hda1.tgz'"});
        ASSERT_EQ(xz.exitCode, 0) << xz.err;
        list.WriteList(list.Body());
        sandbox::WriteFile(std::string(kPatch) + "/packages/base.spk", "package");
        sandbox::WriteFile(std::string(kPatch) + "/indexdb.txz", "index");
        sandbox::WriteFile(std::string(kPatch) + "/qelthdpack_img.txz", "hdpack");
    }

    RunResult Run(const std::vector<std::string> &args = {})
    {
        std::vector<std::string> argv = {"bash", "-c", "exec -a \"$0\" \"$@\"",
                                         std::string(kPatch) + "/updater", sandbox::UpdaterPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        return sandbox::RunProgram(
            argv, {.cwd = "/", .env = {std::string("UPDATER_SIM_PROGRESS_TRACE=") + kTrace}});
    }

    // Every progress record of the run, in order ("A10", "P0", ...).
    static std::vector<std::string> Records()
    {
        std::vector<std::string> out;
        if (access(kTrace, F_OK) != 0)
            return out;
        std::istringstream in(sandbox::ReadFile(kTrace));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    // The record the user interface reads: the progress file is rewritten in place, so a
    // shorter record is followed by what is left of a longer one.
    static std::string Progress()
    {
        std::string text = sandbox::ReadFile("/tmp/update.progress");
        size_t second = text.find(':', text.find(':') + 1);
        return second == std::string::npos ? text : text.substr(0, second + 1);
    }
    static std::string Record(char phase, int value)
    {
        return std::string(1, phase) + ":" + std::to_string(value) + ":";
    }

    static std::vector<std::string> UpdateLog()
    {
        std::vector<std::string> out;
        std::istringstream in(sandbox::ReadFile("/var/log/qeltupdate.log"));
        static const std::regex stamped(R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8}\t(.*)$)");
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(line, m, stamped)) << line;
            out.push_back(m.size() > 1 ? m[1].str() : line);
        }
        return out;
    }

    static bool Logged(const std::string &text)
    {
        for (const auto &line : sandbox::Syslog())
            if (line.message.find(text) != std::string::npos)
                return true;
        return false;
    }

    static bool Mounted(const char *point)
    {
        return sandbox::ReadFile("/proc/mounts").find(std::string(" ") + point + " ") !=
               std::string::npos;
    }

    // The boot partition's file, read from a mount of its own.
    std::string BootFile(const std::string &name)
    {
        fs::create_directories("/run/bootlook");
        EXPECT_EQ(mount(boot_->path().c_str(), "/run/bootlook", "ext2", MS_RDONLY, nullptr), 0);
        std::string path = "/run/bootlook/" + name;
        std::string text = access(path.c_str(), F_OK) == 0 ? sandbox::ReadFile(path) : "<none>";
        umount("/run/bootlook");
        return text;
    }

    std::string Partition(uint32_t start, uint32_t size) { return sim_->Image(start, size); }

    void ExpectNothingLeft()
    {
        EXPECT_FALSE(Mounted("/tmp/bootmnt"));
        EXPECT_FALSE(Mounted("/tmpRoot"));
        EXPECT_FALSE(fs::exists(std::string(kPatch) + "/b@ckup"));
        int sem = semget(0x87222760, 1, 0);
        if (sem >= 0) {
            EXPECT_EQ(semctl(sem, 0, GETVAL), 1);
        }
        EXPECT_EQ(sim_->Violations(), std::vector<std::string>{}) << sim_->Table();
    }

    void ExpectFlashUntouched()
    {
        EXPECT_TRUE(sim_->Image() == flashBefore_) << "the flash changed\n" << sim_->Table();
    }

    std::string Staged(const std::string &name) const { return "/volume1/" + name; }

    testkit::TempDir dir_;
    std::unique_ptr<qeltsim::Sim> sim_;
    std::unique_ptr<sandbox::BlockDevice> root_, boot_;
    Model model_ = Model::Flash;
    Images old_, new_{testkit::SeededBytes(0x9000, 1), testkit::SeededBytes(0x90000, 12),
                      testkit::SeededBytes(0x100000, 13), testkit::SeededBytes(0x14000, 14)};
    Images oldBoot_{"", testkit::SeededBytes(0x30000, 22), testkit::SeededBytes(0x40000, 23),
                    testkit::SeededBytes(0x1000, 24)};
    std::string payload_ = testkit::SeededBytes(300000, 31);
    std::string flashBefore_;
};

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

// ---- Roll-backs -----------------------------------------------------------------------------

// The FIS entry of the second partition cannot be rewritten: the flash patch fails and every
// partition and the directory are put back as they were.
TEST_F(FullUpdate, FailedFlashPatchRollsBackToTheSameBytes)
{
    Appliance(Model::Flash);
    Patch();
    sim_->FailRequest("FISENTRY", "*", 2, EIO);
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 20) << r.err;
    EXPECT_EQ(Progress(), Record('P', -20));
    EXPECT_EQ(UpdateLog().back(), "Failed to accomplish the update! (errno = 20)");
    ExpectFlashUntouched();
    EXPECT_FALSE(fs::exists(Staged("QeltUpgrade.tar")));
    ExpectNothingLeft();
}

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

// A link planted at the eMMC boot partition's mount point: nothing is mounted through it and the
// update ends with 21 before any boot file or flash is touched.
TEST_F(FullUpdate, PlantedLinkAtTheEmmcMountPointEndsWith21)
{
    Appliance(Model::Emmc);
    Patch();
    fs::create_directories("/run/elsewhere");
    ASSERT_EQ(symlink("/run/elsewhere", "/tmp/bootmnt"), 0);
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 21) << r.err;
    EXPECT_EQ(Progress(), Record('P', -21));
    EXPECT_FALSE(Mounted("/run/elsewhere"));
    EXPECT_EQ(BootFile("zImage"), oldBoot_.zImage);
    ExpectFlashUntouched();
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

// A failed copy for System Migration ends a dual-head update with 61 and the roll-back.
TEST_F(FullUpdate, FailedMigrationCopyOnDualHeadRollsBack)
{
    Appliance(Model::Flash);
    Patch();
    sandbox::WriteFile("/tmp/.dualhead", "");
    sandbox::WriteFile(std::string(kPatch) + "/unlisted", "no checksum line");
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 61) << r.err;
    EXPECT_EQ(Progress(), Record('C', -61));
    ExpectFlashUntouched();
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

// An archive that is not xz data fails the staging with 26 and the roll-back.
TEST_F(FullUpdate, FailedStagingRollsBack)
{
    Appliance(Model::Flash);
    Patch();
    sandbox::WriteFile(std::string(kPatch) + "/hda1.tgz", "gzip, not xz");
    RunResult r = Run({"-x"});
    EXPECT_EQ(r.exitCode, 26) << r.err;
    EXPECT_EQ(Progress(), Record('C', -26));
    ExpectFlashUntouched();
    EXPECT_FALSE(fs::exists(Staged("QeltUpgrade.tar")));
    EXPECT_FALSE(fs::exists(Staged("QeltUpgradePackages")));
    ExpectNothingLeft();
}

TEST_F(FullUpdate, WithoutFlashUpdateAFailedStagingDoesNotRollBack)
{
    Appliance(Model::Flash);
    Patch();
    sandbox::WriteFile(std::string(kPatch) + "/noflashupdate", "");
    sandbox::WriteFile(std::string(kPatch) + "/hda1.tgz", "gzip, not xz");
    RunResult r = Run({"-x"});
    EXPECT_EQ(r.exitCode, 26) << r.err;
    EXPECT_EQ(Records().front(), "C0");
    EXPECT_FALSE(Logged("UPDTRollBack"));
    // Nothing reserved, nothing written; the release is issued all the same.
    EXPECT_EQ(sim_->Log(), std::vector<std::string>{"DRIVERBUFFER 0 -> 0"});
    ExpectNothingLeft();
}

// ---- The driver buffer ------------------------------------------------------------------------

TEST_F(FullUpdate, ReservationRefusedEndsBeforeAnyWrite)
{
    Appliance(Model::Flash);
    Patch();
    sim_->FailRequest("DRIVERBUFFER", "*", 1, EINVAL);
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 23) << r.err;
    EXPECT_EQ(Progress(), Record('A', -23));
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.message"),
              "extramsg=\"Please reboot the system and upgrade immediately.\"\n");
    std::vector<std::string> log = sim_->Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "DRIVERBUFFER 0 -> 0"); // the tail still releases
    ExpectFlashUntouched();
    ExpectNothingLeft();
}

TEST_F(FullUpdate, ReleaseRefusedAfterSuccessIsAFailureWithoutRollBack)
{
    Appliance(Model::Flash);
    Patch();
    sim_->FailRequest("DRIVERBUFFER", "*", 2, EINVAL);
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 23) << r.err;
    EXPECT_EQ(Progress(), Record('R', -23));
    EXPECT_EQ(UpdateLog().back(), "Failed to accomplish the update! (errno = 23)");
    EXPECT_TRUE(fs::exists(Staged("QeltUpgrade.tar")));
    EXPECT_EQ(Partition(0x040000, 0x90000), new_.zImage);
}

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

// ---- Failures of the flash and boot-file steps, straight to the tail -------------------------

TEST_F(FullUpdate, UpdaterDirectoryMissingEndsWith3)
{
    Appliance(Model::Flash);
    Patch();
    RunResult r = sandbox::RunProgram(
        {"bash", "-c", "exec -a \"$0\" \"$@\"", "/volume1/gone/updater", sandbox::UpdaterPath()},
        {.cwd = "/"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_EQ(Progress(), Record('A', -3));
    EXPECT_EQ(sim_->Log(), std::vector<std::string>{"DRIVERBUFFER 0 -> 0"});
    ExpectFlashUntouched();
}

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

TEST_F(FullUpdate, InstallationEnvironmentWithoutRootDiskEndsWith5)
{
    Appliance(Model::Flash);
    Patch();
    root_.reset(); // no /dev/sda1
    sandbox::SetInitrd(false);
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_EQ(Progress(), Record('A', -5));
    ExpectFlashUntouched();
    ExpectNothingLeft();
}

TEST_F(FullUpdate, EmptyFisDirectoryEndsWith18)
{
    Appliance(Model::Flash);
    sim_->WriteFisDirectory(5, {});
    flashBefore_ = sim_->Image();
    Patch();
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 18) << r.err;
    EXPECT_EQ(Progress(), Record('P', -18));
    ExpectFlashUntouched();
    ExpectNothingLeft();
}

TEST_F(FullUpdate, ImagesBeyondTheFlashEndWith19)
{
    Appliance(Model::Flash);
    new_.rd = testkit::SeededBytes(0x300000, 13); // more than the whole flash
    Patch();
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 19) << r.err;
    EXPECT_EQ(Progress(), Record('P', -19));
    ExpectFlashUntouched();
    ExpectNothingLeft();
}

// On the boot-device partition: a required file missing there fails its backup (15); a patch
// list without a ramdisk line fails the install (16), which restores what was installed.
TEST_F(FullUpdate, BootDeviceBackupFailureEndsWith15)
{
    oldBoot_.rd.clear(); // no rd.gz on the partition: a required file with nothing to back up
    Appliance(Model::BootDevice);
    Patch();
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 15) << r.err;
    EXPECT_EQ(Progress(), Record('P', -15));
    EXPECT_EQ(BootFile("zImage"), oldBoot_.zImage);
    ExpectNothingLeft();
}

TEST_F(FullUpdate, BootDeviceInstallFailureRestores)
{
    Appliance(Model::BootDevice);
    Patch();
    std::string text = sandbox::ReadFile(std::string(kPatch) + "/checksum.qelt");
    std::string kept;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find("rd.") == std::string::npos)
            kept += line + "\n";
    sandbox::WriteFile(std::string(kPatch) + "/checksum.qelt", kept);
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 16) << r.err;
    EXPECT_EQ(Progress(), Record('P', -16));
    EXPECT_EQ(BootFile("zImage"), oldBoot_.zImage); // restored from the volume's backup
    ExpectNothingLeft();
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

TEST_F(FullUpdate, Build7135TakesTheUpgradeReasonOutOfPackageServices)
{
    Appliance(Model::Flash);
    Patch(PatchVersion(8001, "qelt_other"));
    sandbox::WriteFile("/etc.defaults/VERSION", SysVersion(7135));
    const std::string base = "/usr/qelt/etc/qeltservice.d/";
    const std::string cfg = "{\"auto_start\": \"yes\", \"init_job_map\": {\"upstart\": "
                            "[\"job\"]}, \"is_package\": \"yes\"}";
    sandbox::WriteFile(base + "pkg.cfg", cfg);
    sandbox::WriteFile("/run/qeltservice/service/pkg.cfg",
                       "{\"custom\": [\"orw-upgrade\", \"x\"]}");
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 20) << r.err; // an intermediate version first: any failure will do
    EXPECT_TRUE(Logged("Start reset reason for v.7135 "));
    std::string runtime = sandbox::ReadFile("/run/qeltservice/service/pkg.cfg");
    EXPECT_EQ(runtime.find("orw-upgrade"), std::string::npos) << runtime;
    EXPECT_NE(runtime.find("\"x\""), std::string::npos) << runtime;
}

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
