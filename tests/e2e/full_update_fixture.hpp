// The end-to-end fixture: an appliance of one model in the appliance sandbox (the simulated
// NOR flash with its FIS directory, ext2 root, eMMC and boot-device partitions), a patch for it,
// a run of the updater's test build, and what the run left behind.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/sem.h>
#include <unistd.h>
#include <vector>

#include "checksum_list_fixture.hpp"
#include "qelt.h"
#include "qeltsim.hpp"
#include "qlibc.h"
#include "sandbox.hpp"
#include "testkit.hpp"

namespace e2e {

namespace fs = std::filesystem;
using sandbox::RunResult;

constexpr const char *kPatch = "/volume1/upd@te";
constexpr const char *kTrace = "/run/progress.trace";
constexpr const char *kUnique = "qelt_armada_x31";
constexpr uint32_t kBlock = 0x20000;

inline std::string SysVersion(int build)
{
    return "majorversion=\"6\"\nminorversion=\"1\"\nbuildphase=\"3\"\nproductversion=\"6.1.0\"\n"
           "buildnumber=\"" +
           std::to_string(build) + "\"\n";
}

inline std::string PatchVersion(int build, const char *unique = kUnique, int major = 6,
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

inline const char *ModelName(Model m)
{
    return m == Model::Flash ? "Flash" : m == Model::Emmc ? "Emmc" : "BootDevice";
}

// A mode's permission bits as ls -l's octal form has them, for a failure's message.
inline std::string Octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Seconds a bounded run may take: far above a run's few seconds (also under the sanitizers),
// below the test's own limit.
constexpr const char *kRunBound = "12";

// The NOR flash of an appliance: its size, erase block and partitions mtd0..5 (RedBoot, zImage,
// rd.gz, vendor, RedBoot Config, FIS Directory), which its FIS directory describes.
struct FlashLayout {
    uint32_t size = 0;
    uint32_t eraseBlock = 0;
    std::vector<qeltsim::FlashPartition> parts;
};

// 3.25 MiB with 128 KiB blocks, the layout most tests use.
inline FlashLayout DefaultFlash()
{
    return {0x340000, kBlock, qeltsim::Sim::DefaultNorLayout()};
}

// 4 MiB with 64 KiB blocks; rd.gz has blocks to spare for a kernel that outgrows its partition,
// and partitions of 1 MiB and more are erased in 512 KiB ranges and then block by block.
inline FlashLayout Nor4M()
{
    // clang-format off
    return {0x400000, 0x10000, {
        {"RedBoot",        0x000000, 0x040000},
        {"zImage",         0x040000, 0x100000},
        {"rd.gz",          0x140000, 0x200000},
        {"vendor",         0x340000, 0x080000},
        {"RedBoot Config", 0x3C0000, 0x020000},
        {"FIS Directory",  0x3E0000, 0x020000},
    }};
    // clang-format on
}

struct Images {
    std::string redboot = testkit::SeededBytes(0x9000, 1);
    std::string zImage = testkit::SeededBytes(0x90000, 2);
    std::string rd = testkit::SeededBytes(0x100000, 3);
    std::string vendor = testkit::SeededBytes(0x14000, 4);
};

// Public, so that the rows of the tables below can set their scenes and check them.
class FullUpdate : public ::testing::Test {
  public:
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

    // What an earlier case left in a sandbox that several cases share (a run of the program by
    // hand): the volume, the progress, message and trace files and the update log.
    static void ClearEarlierRuns()
    {
        for (const auto &e : fs::directory_iterator("/volume1"))
            fs::remove_all(e.path());
        for (const char *path :
             {kTrace, "/tmp/update.progress", "/tmp/update.message", "/var/log/qeltupdate.log"})
            fs::remove(path);
    }

    // The appliance of one model with the old boot files and flash (laid out as flash_).
    void Appliance(Model model)
    {
        model_ = model;
        const std::vector<qeltsim::FlashPartition> &parts = flash_.parts;
        sim_->SetupNor("/dev", flash_.size, flash_.eraseBlock, parts);
        // What a power cut would keep of the backups, and of the boot files they stand for.
        for (const char *dir : {"/volume1/upd@te/b@ckup", "/volume1/qeltb@ckup", "/tmp/bootmnt"})
            sim_->WatchDurable(dir);
        std::vector<qeltsim::FisRecord> records;
        for (const qeltsim::FlashPartition &p : parts)
            records.push_back({p.name, p.start, p.size, p.size});
        sim_->WriteFisDirectory(5, records);
        sim_->WriteRaw(parts[0].start, old_.redboot.substr(0, parts[0].size));
        sim_->WriteRaw(parts[1].start, old_.zImage.substr(0, parts[1].size));
        sim_->WriteRaw(parts[2].start, old_.rd.substr(0, parts[2].size));
        sim_->WriteRaw(parts[3].start, old_.vendor.substr(0, parts[3].size));
        sim_->SetLocked(0, flash_.size, true); // the flash powers up locked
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
        tableBefore_.clear();
        for (size_t k = 0; k < flash_.parts.size(); ++k)
            tableBefore_.push_back(sim_->Partition(k));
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

    // argv0 names the updater as the appliance starts it: its directory is the patch's.
    RunResult Run(const std::vector<std::string> &args = {},
                  const std::string &argv0 = std::string(kPatch) + "/updater")
    {
        std::vector<std::string> argv = {"bash", "-c", "exec -a \"$0\" \"$@\"", argv0,
                                         sandbox::UpdaterPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        return sandbox::RunProgram(
            argv, {.cwd = "/", .env = {std::string("UPDATER_SIM_PROGRESS_TRACE=") + kTrace}});
    }

    // The run under a bound (kRunBound): an updater that waits for good is killed and fails its
    // case instead of hanging the suite. With `mask` it starts under that umask, as from a
    // caller's shell that set it.
    RunResult BoundedRun(const std::vector<std::string> &args = {}, const char *mask = nullptr)
    {
        std::vector<std::string> argv = {"timeout", "-s", "KILL", kRunBound};
        if (mask)
            argv.insert(argv.end(), {"bash", "-c", "umask \"$0\" && exec \"$@\"", mask});
        argv.insert(argv.end(), {"bash", "-c", "exec -a \"$0\" \"$@\"",
                                 std::string(kPatch) + "/updater", sandbox::UpdaterPath()});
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

    static bool Logged(const std::string &text) { return sandbox::SyslogHas(text); }

    static bool Mounted(const char *point)
    {
        return sandbox::ReadFile("/proc/mounts").find(std::string(" ") + point + " ") !=
               std::string::npos;
    }

    // The boot partition's file, "<none>" when it is not there.
    std::string BootFile(const std::string &name)
    {
        const std::map<std::string, std::string> files = BootFiles();
        const auto found = files.find(name);
        return found == files.end() ? "<none>" : found->second;
    }

    // Every file on the boot partition by name, read from a mount of its own.
    std::map<std::string, std::string> BootFiles()
    {
        std::map<std::string, std::string> files;
        fs::create_directories("/run/bootlook");
        EXPECT_EQ(mount(boot_->path().c_str(), "/run/bootlook", "ext2", MS_RDONLY, nullptr), 0);
        for (const auto &e : fs::recursive_directory_iterator("/run/bootlook"))
            if (e.is_regular_file())
                files[fs::relative(e.path(), "/run/bootlook").string()] =
                    sandbox::ReadFile(e.path().string());
        umount("/run/bootlook");
        return files;
    }

    std::string Partition(uint32_t start, uint32_t size) { return sim_->Image(start, size); }

    void ExpectNothingLeft()
    {
        EXPECT_FALSE(Mounted("/tmp/bootmnt"));
        EXPECT_FALSE(Mounted("/tmpRoot"));
        EXPECT_FALSE(fs::exists(std::string(kPatch) + "/b@ckup"));
        // Every run on the boot-device model takes the boot lock, which other programs of the
        // appliance share: the semaphore must still be there, and given back. No other model
        // takes it.
        int sem = semget(0x87222760, 1, 0);
        if (model_ == Model::BootDevice) {
            EXPECT_GE(sem, 0) << "the boot lock's semaphore is gone";
            if (sem >= 0) {
                EXPECT_EQ(semctl(sem, 0, GETVAL), 1);
            }
        } else {
            EXPECT_LT(sem, 0) << "the boot lock was taken on a model without a boot device";
        }
        EXPECT_EQ(sim_->Violations(), std::vector<std::string>{}) << sim_->Table();
    }

    void ExpectFlashUntouched()
    {
        EXPECT_TRUE(sim_->Image() == flashBefore_) << "the flash changed\n" << sim_->Table();
    }

    std::string Staged(const std::string &name) const { return "/volume1/" + name; }

    // The two ends a run of a full update on the flash model may have, never a mix: exit 0 with
    // every new image in its partition (the rest erased), the FIS directory describing each
    // partition where it now lies and the archive staged whole; or a failure that left the
    // flash, its partition table and FIS directory as they were, with nothing staged. A
    // release of the driver buffer refused after a completed road (23) keeps the new flash.
    // Either way nothing stays mounted or locked, and the driver buffer goes back unless its
    // release was refused.
    void ExpectAllOrNothing(const RunResult &r)
    {
        ASSERT_TRUE(r.exited) << "killed by signal " << r.signal << "\n" << r.err;
        std::vector<std::string> log = UpdateLog();
        const std::string done = "Congratulations!! The update has been completed!!";
        bool completed = std::find(log.begin(), log.end(), done) != log.end();
        if (r.exitCode == 0 || (r.exitCode == 23 && completed)) {
            EXPECT_TRUE(completed) << "no end of the road in the update log";
            ExpectNewFlash();
            EXPECT_TRUE(sandbox::ReadFile(Staged("QeltUpgrade.tar")) == payload_)
                << "the archive is not staged whole";
            EXPECT_EQ(QLIBCChecksumVerifyDir("/volume1"), 0);
        } else {
            EXPECT_TRUE(sim_->Image() == flashBefore_) << "the flash changed\n" << sim_->Table();
            for (size_t k = 0; k < tableBefore_.size(); ++k) {
                qeltsim::FlashPartition p = sim_->Partition(k);
                EXPECT_EQ(p.start, tableBefore_[k].start) << "mtd" << k;
                EXPECT_EQ(p.size, tableBefore_[k].size) << "mtd" << k;
            }
            EXPECT_FALSE(fs::exists(Staged("QeltUpgrade.tar")));
            EXPECT_FALSE(fs::exists(Staged("QeltUpgradePackages")));
        }
        if (r.exitCode != 0) {
            EXPECT_EQ(log.empty() ? "" : log.back(), "Failed to accomplish the update! (errno = " +
                                                         std::to_string(r.exitCode) + ")");
        }
        EXPECT_FALSE(Mounted("/tmp/bootmnt"));
        EXPECT_FALSE(Mounted("/tmpRoot"));
        if (model_ != Model::BootDevice) {
            EXPECT_LT(semget(0x87222760, 1, 0), 0) << "the boot lock was taken";
        }
        bool releaseRefused = false;
        for (const std::string &line : sim_->Log())
            releaseRefused = releaseRefused || line.rfind("DRIVERBUFFER 0 -> -1", 0) == 0;
        if (!releaseRefused) {
            EXPECT_FALSE(sim_->DriverBufferReserved());
        }
    }

    // Every new image at the start of its partition and the rest of it erased, the boot loader
    // and its configuration as they were, and the FIS directory naming each partition where it
    // lies with its data length.
    void ExpectNewFlash()
    {
        const std::string *images[] = {nullptr, &new_.zImage, &new_.rd, &new_.vendor};
        std::vector<fis_image_desc> fis(tableBefore_.size());
        int end = static_cast<int>(fis.size() * sizeof(fis_image_desc));
        ASSERT_EQ(QELTMTDGetPartitionInfo("/dev/mtd5", fis.data(), end, &end),
                  static_cast<int>(fis.size()));
        uint32_t previousEnd = 0;
        for (size_t k = 0; k < tableBefore_.size(); ++k) {
            SCOPED_TRACE(tableBefore_[k].name);
            qeltsim::FlashPartition p = sim_->Partition(k);
            EXPECT_GE(p.start, previousEnd) << "overlaps the partition before it";
            previousEnd = p.start + p.size;
            const std::string *image = k < 4 ? images[k] : nullptr;
            std::string want = flashBefore_.substr(p.start, p.size);
            if (image) {
                ASSERT_LE(image->size(), p.size);
                want = *image + std::string(p.size - image->size(), '\xFF');
            } else {
                EXPECT_EQ(p.start, tableBefore_[k].start);
                EXPECT_EQ(p.size, tableBefore_[k].size);
            }
            // The directory's own records are compared below, field by field.
            size_t from = k == 5 ? fis.size() * sizeof(fis_image_desc) : 0;
            EXPECT_TRUE(Partition(p.start, p.size).substr(from) == want.substr(from))
                << "not the image expected";
            EXPECT_EQ(std::string(fis[k].name), tableBefore_[k].name);
            EXPECT_EQ(fis[k].flash_base, p.start);
            EXPECT_EQ(fis[k].size, p.size);
            EXPECT_EQ(fis[k].data_length, image ? image->size() : tableBefore_[k].size);
        }
    }

    testkit::TempDir dir_;
    std::unique_ptr<qeltsim::Sim> sim_;
    std::unique_ptr<sandbox::BlockDevice> root_, boot_;
    Model model_ = Model::Flash;
    FlashLayout flash_ = DefaultFlash();
    Images old_, new_{testkit::SeededBytes(0x9000, 1), testkit::SeededBytes(0x90000, 12),
                      testkit::SeededBytes(0x100000, 13), testkit::SeededBytes(0x14000, 14)};
    Images oldBoot_{"", testkit::SeededBytes(0x30000, 22), testkit::SeededBytes(0x40000, 23),
                    testkit::SeededBytes(0x1000, 24)};
    std::string payload_ = testkit::SeededBytes(300000, 31);
    std::string flashBefore_;
    std::vector<qeltsim::FlashPartition> tableBefore_;
};

} // namespace e2e
