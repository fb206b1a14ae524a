// Full updates with a hostile patch or volume: patch files that are not regular files, and links
// planted at the staged names on a volume root that every local user may write. Each run is
// bounded, so that an updater that waits for good fails its row instead of hanging the suite.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "full_update_fixture.hpp"
#include "qlibc.h"

namespace {

using e2e::FullUpdate;
using e2e::kPatch;
using e2e::Model;
namespace fs = std::filesystem;

using e2e::kRunBound;
using e2e::ModelName;

// What stands at a patch file's name instead of the file, each root's and writable by no one
// else. A read of all but a directory or a socket could wait for good or never end; those two
// fail at once when they are opened.
enum class Kind {
    Fifo,
    FifoWithSilentWriter,
    LinkToDevice,
    Directory,
    Socket,
    LinkToProcFile,
    LinkToSysFile,
    LinkToTracePipe
};

const char *KindName(Kind k)
{
    switch (k) {
    case Kind::Fifo:
        return "Fifo";
    case Kind::FifoWithSilentWriter:
        return "FifoWithSilentWriter";
    case Kind::LinkToDevice:
        return "LinkToDevice";
    case Kind::Directory:
        return "Directory";
    case Kind::Socket:
        return "Socket";
    case Kind::LinkToProcFile:
        return "LinkToProcFile";
    case Kind::LinkToSysFile:
        return "LinkToSysFile";
    case Kind::LinkToTracePipe:
        return "LinkToTracePipe";
    }
    return "?";
}

void PrintTo(Kind k, std::ostream *os)
{
    *os << KindName(k);
}

// Where the flash ends: never erased (the run ended before the flash patch), erased and rolled
// back to its bytes before, or every new image in its partition.
enum class FlashEnd { NeverErased, RolledBack, New, NotChecked };

// Where the boot files end: the partition untouched, its three boot files restored from their
// backups (the install's own files stay), or as the patch brought them.
enum class BootFiles { Untouched, Restored, New, NotChecked };

// One patch file on one model and the step that ends the run, or the end of a run that does
// without the file.
struct HostileCase {
    const char *file;
    Model model;
    int code;
    char phase;
    FlashEnd flash;
    BootFiles boot;
    std::string logged = ""; // the step's own message
    bool dualHead = false;
    const char *notStaged = ""; // a staged name the file must not reach
    std::vector<std::string> args = {};
};

void PrintTo(const HostileCase &c, std::ostream *os)
{
    *os << c.file << " on " << ModelName(c.model) << (c.dualHead ? " (dual head)" : "");
    for (const std::string &arg : c.args)
        *os << " " << arg;
}

// The row for the kind: every kind at the name ends as the row says, but the version record's
// reader tells an empty file (7) from one it reads and finds without its keys (9), and a file of
// sysfs calls itself 4096 bytes long.
HostileCase ForKind(HostileCase c, Kind kind)
{
    if (std::strcmp(c.file, "VERSION") == 0 && kind == Kind::LinkToSysFile)
        c.code = 9;
    return c;
}

class BoundedUpdate : public FullUpdate {
  protected:
    // The flash as before the run, and, when the run ended before the flash patch, not one
    // erase asked of it.
    void ExpectFlashAsBefore(bool bNeverErased)
    {
        ExpectFlashUntouched();
        if (!bNeverErased)
            return;
        for (const std::string &request : sim_->Log())
            EXPECT_NE(request.rfind("MEMERASE", 0), 0u) << request;
    }
};

class HostilePatch : public BoundedUpdate,
                     public ::testing::WithParamInterface<std::tuple<HostileCase, Kind>> {
  protected:
    void TearDown() override
    {
        for (int fd : {writer_, socket_})
            if (fd >= 0)
                close(fd);
        FullUpdate::TearDown();
    }

    // What a link of the kind points at: a device node or a file of the kernel's own file
    // systems. Empty for a kind that is no link, and, with the reason, when this kernel has none.
    static std::string LinkTarget(Kind kind, std::string *why)
    {
        switch (kind) {
        case Kind::LinkToDevice:
            return sandbox::DeviceNode();
        case Kind::LinkToProcFile:
            return sandbox::KernelFile(sandbox::KernelFs::Proc, why);
        case Kind::LinkToSysFile:
            return sandbox::KernelFile(sandbox::KernelFs::Sys, why);
        case Kind::LinkToTracePipe:
            return sandbox::KernelFile(sandbox::KernelFs::Trace, why);
        default:
            return "";
        }
    }

    // Puts the hostile kind in the place of the patch file, a link to `target` for a link; the
    // test keeps a FIFO's silent writer and a socket's listener open for the whole run. Modes
    // are set past the test's umask: only the kind may set the plant apart from a trusted file.
    void Plant(const std::string &path, Kind kind, const std::string &target)
    {
        fs::remove_all(path);
        switch (kind) {
        case Kind::Fifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
            break;
        case Kind::FifoWithSilentWriter:
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
            writer_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(writer_, 0);
            break;
        case Kind::LinkToDevice:
        case Kind::LinkToProcFile:
        case Kind::LinkToSysFile:
        case Kind::LinkToTracePipe:
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
            return;
        case Kind::Directory:
            ASSERT_TRUE(fs::create_directory(path));
            break;
        case Kind::Socket: {
            socket_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(socket_, 0);
            sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            ASSERT_LT(path.size(), sizeof addr.sun_path);
            path.copy(addr.sun_path, path.size());
            ASSERT_EQ(bind(socket_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
            ASSERT_EQ(listen(socket_, 1), 0);
            break;
        }
        }
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    }

    int writer_ = -1, socket_ = -1;
};

TEST_P(HostilePatch, EndsAtTheStepThatNeedsTheFile)
{
    const auto &[row, kind] = GetParam();
    const HostileCase c = ForKind(row, kind);
    std::string why;
    const std::string target = LinkTarget(kind, &why);
    if (!why.empty())
        GTEST_SKIP() << why;
    Appliance(c.model);
    Patch();
    if (c.dualHead)
        sandbox::WriteFile("/tmp/.dualhead", "");
    Plant(std::string(kPatch) + "/" + c.file, kind, target);
    const std::map<std::string, std::string> bootBefore =
        c.model == Model::Flash ? std::map<std::string, std::string>{} : BootFiles();

    sandbox::RunResult r = BoundedRun(c.args);
    ASSERT_TRUE(r.exited) << "no end within " << kRunBound << " s";
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    if (c.code == 0) {
        EXPECT_EQ(Progress(), Record('R', 0));
    } else {
        EXPECT_EQ(Progress(), Record(c.phase, -c.code));
        EXPECT_EQ(UpdateLog().back(),
                  "Failed to accomplish the update! (errno = " + std::to_string(c.code) + ")");
        // A failure after the flash step stages nothing.
        EXPECT_FALSE(fs::exists(Staged("QeltUpgrade.tar")));
        EXPECT_FALSE(fs::exists(Staged("QeltUpgrade.tar.gz")));
    }
    if (!c.logged.empty()) {
        EXPECT_TRUE(Logged(c.logged)) << c.logged;
    }
    if (*c.notStaged) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(Staged(c.notStaged)))) << c.notStaged;
    }
    if (c.flash == FlashEnd::NeverErased || c.flash == FlashEnd::RolledBack)
        ExpectFlashAsBefore(c.flash == FlashEnd::NeverErased);
    if (c.flash == FlashEnd::New)
        ExpectNewFlash();
    // Compared whole, not printed: the images are binary.
    if (c.boot == BootFiles::Untouched) {
        EXPECT_TRUE(BootFiles() == bootBefore) << "the boot partition changed";
    }
    if (c.boot == BootFiles::Restored) {
        for (const char *name : {"zImage", "rd.gz", "vendor"})
            EXPECT_TRUE(BootFile(name) == bootBefore.at(name)) << name << " is not restored";
    }
    if (c.boot == BootFiles::New) {
        EXPECT_TRUE(BootFile("zImage") == new_.zImage) << "zImage is not the patch's";
        EXPECT_TRUE(BootFile("rd.bin") == new_.rd) << "rd.bin is not the patch's";
    }
    EXPECT_FALSE(sim_->DriverBufferReserved());
    // A run that ends in the analysis never reaches the boot lock: nothing may have taken it,
    // as on a model without one.
    if (c.phase == 'A')
        model_ = Model::Flash;
    ExpectNothingLeft();
}

// An image that is present is never taken for a missing one, whatever it is: the boot-file
// install refuses it and the boot files are restored; the flash plan plans it by its stat, and
// the flash patch, which cannot copy it, fails and rolls back; the boot loader's image, which its
// comparison cannot copy either, is planned as rewritten and fails the same way. The other files
// fail the step that reads them, or count as missing where the update can do without them.
const HostileCase kCases[] = {
    // The version record: the analysis refuses the patch before anything is touched.
    {"VERSION", Model::Flash, 7, 'A', FlashEnd::NeverErased, BootFiles::NotChecked},
    {"VERSION", Model::Emmc, 7, 'A', FlashEnd::NeverErased, BootFiles::Untouched},
    {"VERSION", Model::BootDevice, 7, 'A', FlashEnd::NeverErased, BootFiles::Untouched},
    // Boot files, required or not: the install refuses them, and the boot files are restored.
    {"zImage", Model::Emmc, 16, 'P', FlashEnd::NeverErased, BootFiles::Restored,
     "fail to install patch."},
    {"zImage", Model::BootDevice, 16, 'P', FlashEnd::NeverErased, BootFiles::Restored,
     "fail to install patch."},
    {"rd.bin", Model::Emmc, 16, 'P', FlashEnd::NeverErased, BootFiles::Restored,
     "fail to install patch."},
    {"rd.bin", Model::BootDevice, 16, 'P', FlashEnd::NeverErased, BootFiles::Restored,
     "fail to install patch."},
    {"vendor", Model::Emmc, 16, 'P', FlashEnd::NeverErased, BootFiles::Restored,
     "fail to install patch."},
    {"vendor", Model::BootDevice, 16, 'P', FlashEnd::NeverErased, BootFiles::Restored,
     "fail to install patch."},
    // Flash images, the boot loader's too: the flash patch fails and rolls back (on the eMMC
    // model the boot files as well).
    {"zImage", Model::Flash, 20, 'P', FlashEnd::RolledBack, BootFiles::NotChecked,
     "fail to patch new binaries!!"},
    {"rd.bin", Model::Flash, 20, 'P', FlashEnd::RolledBack, BootFiles::NotChecked,
     "fail to patch new binaries!!"},
    {"vendor", Model::Flash, 20, 'P', FlashEnd::RolledBack, BootFiles::NotChecked,
     "fail to patch new binaries!!"},
    {"RedBoot.msys", Model::Flash, 20, 'P', FlashEnd::RolledBack, BootFiles::NotChecked,
     "fail to patch new binaries!!"},
    {"RedBoot.msys", Model::Emmc, 20, 'P', FlashEnd::RolledBack, BootFiles::Restored,
     "fail to patch new binaries!!"},
    // The checksum list: the boot-file install fails and restores; on the flash model only the
    // System Migration copy reads it, which fails an update only on a dual-head system.
    {"checksum.qelt", Model::Emmc, 16, 'P', FlashEnd::NeverErased, BootFiles::Restored,
     "Fail to get checksum."},
    {"checksum.qelt", Model::BootDevice, 16, 'P', FlashEnd::NeverErased, BootFiles::Restored,
     "Fail to get checksum."},
    {"checksum.qelt", Model::Flash, 0, 'R', FlashEnd::New, BootFiles::NotChecked,
     "failed to get checksum, file("},
    {"checksum.qelt", Model::Flash, 61, 'C', FlashEnd::RolledBack, BootFiles::NotChecked,
     "failed to get checksum, file(", true},
    // The upgrade archive, decompressed as the room allows or always (-x): the staging fails,
    // and the flash and boot files are rolled back.
    {"hda1.tgz", Model::Flash, 26, 'C', FlashEnd::RolledBack, BootFiles::NotChecked,
     "Fail to move/extract hda1 and packages!!"},
    {"hda1.tgz", Model::Emmc, 26, 'C', FlashEnd::RolledBack, BootFiles::Restored,
     "Fail to move/extract hda1 and packages!!"},
    {"hda1.tgz", Model::BootDevice, 26, 'C', FlashEnd::NeverErased, BootFiles::Restored,
     "Fail to move/extract hda1 and packages!!"},
    {"hda1.tgz",
     Model::Flash,
     26,
     'C',
     FlashEnd::RolledBack,
     BootFiles::NotChecked,
     "Fail to move/extract hda1 and packages!!",
     false,
     "",
     {"-x"}},
    {"hda1.tgz",
     Model::Emmc,
     26,
     'C',
     FlashEnd::RolledBack,
     BootFiles::Restored,
     "Fail to move/extract hda1 and packages!!",
     false,
     "",
     {"-x"}},
    {"hda1.tgz",
     Model::BootDevice,
     26,
     'C',
     FlashEnd::NeverErased,
     BootFiles::Restored,
     "Fail to move/extract hda1 and packages!!",
     false,
     "",
     {"-x"}},
    // The further archives are only moved: one that is not a regular file counts as missing
    // and is left where it is.
    {"indexdb.txz", Model::Flash, 0, 'R', FlashEnd::New, BootFiles::NotChecked, "", false,
     "QeltUpgradeIndexdb.txz"},
    {"qelthdpack_img.txz", Model::BootDevice, 0, 'R', FlashEnd::NeverErased, BootFiles::New, "",
     false, "QeltUpgradeQelthdpackImg.txz"},
};

const Kind kKinds[] = {
    Kind::Fifo,   Kind::FifoWithSilentWriter, Kind::LinkToDevice,  Kind::Directory,
    Kind::Socket, Kind::LinkToProcFile,       Kind::LinkToSysFile, Kind::LinkToTracePipe};

INSTANTIATE_TEST_SUITE_P(NotRegular, HostilePatch,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::ValuesIn(kKinds)),
                         [](const auto &info) {
                             const HostileCase &c = std::get<0>(info.param);
                             std::string name = std::string(c.file) + "_" + ModelName(c.model) +
                                                (c.dualHead ? "DualHead" : "") +
                                                (c.args.empty() ? "" : "_x") + "_" +
                                                KindName(std::get<1>(info.param));
                             for (char &ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_')
                                     ch = '_';
                             return name;
                         });

// A boot-loader image of 1 TiB, sparse: longer than its partition, it differs without being
// read, and its blocks are far more than the flash has, so the plan refuses the patch at once.
using HugeBootLoaderImage = BoundedUpdate;

TEST_F(HugeBootLoaderImage, ExceedsTheFlashWithoutBeingRead)
{
    Appliance(Model::Flash);
    Patch();
    const std::string path = std::string(kPatch) + "/RedBoot.msys";
    constexpr long long kSize = 1LL << 40;
    ASSERT_EQ(truncate(path.c_str(), kSize), 0) << std::strerror(errno);
    auto blocks = [](long long size) { return (size + e2e::kBlock - 1) / e2e::kBlock; };
    const long long total = blocks(kSize) + blocks(static_cast<long long>(new_.zImage.size())) +
                            blocks(static_cast<long long>(new_.rd.size())) +
                            blocks(static_cast<long long>(new_.vendor.size()));

    sandbox::RunResult r = BoundedRun();
    ASSERT_TRUE(r.exited) << "no end within " << kRunBound << " s";
    EXPECT_EQ(r.exitCode, 19) << r.err;
    EXPECT_EQ(Progress(), Record('P', -19));
    EXPECT_EQ(UpdateLog().back(), "Failed to accomplish the update! (errno = 19)");
    EXPECT_TRUE(
        Logged("the binary size exceeds flash size limit(total = " + std::to_string(total) + ")"));
    EXPECT_TRUE(Logged("fail to initialize patch info"));
    EXPECT_FALSE(Logged("fail to copy Image (RedBoot.msys)"));
    ExpectFlashAsBefore(true);
    EXPECT_FALSE(sim_->DriverBufferReserved());
    ExpectNothingLeft();
}

// ---- A volume root that every local user may write -------------------------------------------

// What stands at each staged name and at the boot-file backup directory before the run.
enum class Planted {
    Links,         // another user's link to a file or directory of root's elsewhere
    Directories,   // another user's directory with a file inside
    OpenDirectory, // a directory of root's that everyone may write, with another user's file
    Nothing,       // the names are free: the run is an ordinary one
};

struct SharedCase {
    const char *name;
    Model model;
    bool moved; // the sizes leave no room: hda1.tgz is moved instead of decompressed
    Planted planted = Planted::Links;
};

void PrintTo(const SharedCase &c, std::ostream *os)
{
    *os << c.name;
}

class SharedVolume : public BoundedUpdate, public ::testing::WithParamInterface<SharedCase> {};

TEST_P(SharedVolume, PlantedLinksAreReplacedAndNothingElsewhereIsWritten)
{
    const SharedCase &c = GetParam();
    Appliance(c.model);
    std::string version = e2e::PatchVersion(8001);
    if (c.moved) {
        const std::string small = "packageextractsize=\"16\"";
        version.replace(version.find(small), small.size(),
                        "packageextractsize=\"" + std::to_string(1LL << 50) + "\"");
    }
    Patch(version);
    ASSERT_EQ(chmod("/volume1", 01777), 0);

    const std::vector<std::string> files = {"QeltUpgrade.tar", "QeltUpgrade.tar.gz",
                                            "checksum.qelt", "QeltUpgradeIndexdb.txz",
                                            "QeltUpgradeQelthdpackImg.txz"};
    const std::vector<std::string> dirs = {"QeltUpgradePackages", "qeltb@ckup"};
    fs::create_directories("/run/victim");
    for (const std::string &name : files)
        sandbox::WriteFile("/run/victim/" + name, "root's own " + name);
    for (const std::string &name : dirs)
        fs::create_directories("/run/victim/" + name);
    auto plant = [&c](const std::string &name) {
        const std::string at = "/volume1/" + name;
        switch (c.planted) {
        case Planted::Links:
            ASSERT_EQ(symlink(("/run/victim/" + name).c_str(), at.c_str()), 0);
            ASSERT_EQ(lchown(at.c_str(), 1000, 1000), 0);
            break;
        case Planted::Directories:
            sandbox::WriteFile(at + "/planted", "theirs");
            ASSERT_EQ(chown(at.c_str(), 1000, 1000), 0);
            break;
        case Planted::OpenDirectory:
            sandbox::WriteFile(at + "/planted", "theirs");
            ASSERT_EQ(chmod(at.c_str(), 0777), 0);
            ASSERT_EQ(chown((at + "/planted").c_str(), 1000, 1000), 0);
            break;
        case Planted::Nothing:
            break;
        }
    };
    for (const std::string &name : files)
        plant(name);
    for (const std::string &name : dirs)
        plant(name);

    sandbox::RunResult r = BoundedRun();
    ASSERT_TRUE(r.exited) << "no end within " << kRunBound << " s";
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Progress(), Record('R', 0));

    for (const std::string &name : files)
        EXPECT_EQ(sandbox::ReadFile("/run/victim/" + name), "root's own " + name) << name;
    for (const std::string &name : dirs)
        EXPECT_TRUE(fs::is_empty("/run/victim/" + name)) << name;

    // The update's result, as on a volume without the plants.
    const std::string archive = c.moved ? "QeltUpgrade.tar.gz" : "QeltUpgrade.tar";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Staged(archive)))) << archive;
    // The other form is not staged (a directory planted there may stay, untouched).
    EXPECT_FALSE(fs::is_regular_file(
        fs::symlink_status(Staged(c.moved ? "QeltUpgrade.tar" : "QeltUpgrade.tar.gz"))));
    if (!c.moved) {
        EXPECT_TRUE(sandbox::ReadFile(Staged(archive)) == payload_) << "the tar is not the payload";
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Staged("checksum.qelt"))));
    EXPECT_EQ(QLIBCChecksumVerifyDir("/volume1"), 0);
    EXPECT_EQ(sandbox::ReadFile(Staged("QeltUpgradePackages/base.spk")), "package");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(Staged("QeltUpgradePackages"))));
    EXPECT_EQ(sandbox::ReadFile(Staged("QeltUpgradeIndexdb.txz")), "index");
    EXPECT_EQ(sandbox::ReadFile(Staged("QeltUpgradeQelthdpackImg.txz")), "hdpack");
    // The backup directory at the fixed name is one only root may write.
    struct stat backupDir;
    ASSERT_EQ(lstat(Staged("qeltb@ckup").c_str(), &backupDir), 0);
    EXPECT_TRUE(S_ISDIR(backupDir.st_mode));
    EXPECT_EQ(backupDir.st_uid, 0u);
    EXPECT_EQ(backupDir.st_mode & (S_IWGRP | S_IWOTH), 0u) << std::oct << backupDir.st_mode;
    EXPECT_FALSE(fs::exists(Staged("qeltb@ckup/planted")));
    EXPECT_FALSE(fs::exists(Staged("QeltUpgradePackages/planted")));
    EXPECT_TRUE(sandbox::ReadFile(Staged("qeltb@ckup/zImage")) == oldBoot_.zImage)
        << "the backup is not the old zImage";
    EXPECT_TRUE(BootFile("zImage") == new_.zImage) << "zImage is not the patch's";
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Plants, SharedVolume,
    ::testing::Values(SharedCase{"BootDeviceDecompressed", Model::BootDevice, false},
                      SharedCase{"EmmcMoved", Model::Emmc, true},
                      SharedCase{"BootDeviceDecompressedDirectories", Model::BootDevice, false,
                                 Planted::Directories},
                      SharedCase{"EmmcMovedDirectories", Model::Emmc, true, Planted::Directories},
                      SharedCase{"BootDeviceDecompressedOpenDirectories", Model::BootDevice, false,
                                 Planted::OpenDirectory},
                      SharedCase{"BootDeviceDecompressedNothingPlanted", Model::BootDevice, false,
                                 Planted::Nothing},
                      SharedCase{"EmmcMovedNothingPlanted", Model::Emmc, true, Planted::Nothing}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
