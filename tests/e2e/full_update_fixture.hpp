// The end-to-end fixture: an appliance of one model in the appliance sandbox (the simulated
// NOR flash with its FIS directory, ext2 root, eMMC and boot-device partitions), a patch for it,
// a run of the updater's test build, and what the run left behind.
#pragma once

#include <gtest/gtest.h>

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
#include "qeltsim.hpp"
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

} // namespace e2e
