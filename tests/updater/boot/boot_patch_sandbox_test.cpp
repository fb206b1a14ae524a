// The boot-file steps on a real boot partition: an ext2 image on a loop device mounted at
// /tmp/bootmnt, the patch in an updater directory, backups on the volume, and the checksum
// lists verified with the appliance's cksum. Everything runs in the appliance sandbox.
#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "checksum_list_fixture.hpp"
#include "sandbox.hpp"
#include "updater.h"

namespace {

constexpr const char *kBootMount = "/tmp/bootmnt";

const std::string kSysInfo = "unique=\"qelt_armada_x31\"\n";
const std::string kSysVersion = "majorversion=4\nminorversion=1\nbuildphase=2\nbuildnumber=7135\n";
const std::string kPatchVersion = "unique=\"qelt_armada_x31\"\nmajorversion=4\nminorversion=2\n"
                                  "buildphase=1\nbuildnumber=7200\nextractsize=100\n"
                                  "packageextractsize=100\nindexdbextractsize=1\n"
                                  "qelthdpackimgextractsize=1\n";

// Contents of a file, or "<none>" when there is none.
std::string Contents(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "<none>";
    return sandbox::ReadFile(path);
}

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

uint32_t Occupied(const std::string &path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return static_cast<uint32_t>(st.st_blocks * 512);
}

// What was logged at LOG_ERR since `from`, with line numbers replaced by N: "file.cpp:N text"
// or "Function(N): text".
std::vector<std::string> Logged(size_t from)
{
    return sandbox::SyslogSince(from, LOG_ERR, sandbox::Prefix::Numbered);
}

size_t LogMark()
{
    return sandbox::Syslog().size();
}

bool Contains(const std::vector<std::string> &lines, const std::string &line)
{
    for (const std::string &l : lines)
        if (l == line)
            return true;
    return false;
}

// The /proc/mounts entries at a mount point, device names in mount order.
std::vector<std::string> MountsAt(const std::string &target)
{
    std::vector<std::string> devices;
    // The table writes a blank as \040.
    const std::string escaped = std::regex_replace(target, std::regex(" "), "\\040");
    std::istringstream in(sandbox::ReadFile("/proc/self/mounts"));
    for (std::string dev, dir, rest; in >> dev >> dir && std::getline(in, rest);)
        if (dir == escaped)
            devices.push_back(std::regex_replace(dev, std::regex(R"(\\040)"), " "));
    return devices;
}

// Which of the run's tables a model hands to the steps, and its boot partition.
struct Model {
    const char *name;
    PATCH_INFO *table;
    int32_t *count;
    const char *device;
};

const Model kBootDevice{"BootDevice", grgPatchInfo, &gnPatchInfo, "qeltboot2"};
const Model kEmmc{"Emmc", grgEmmcPatchInfo, &gnEmmcPatchInfo, "sda4"};

// A boot partition holding an old set of boot files, mounted at /tmp/bootmnt; a patch in the
// updater directory (the working directory) carrying new images and its checksum list; the
// installed system's and the patch's version records; the volume for the backups.
struct SceneOptions {
    Model model = kBootDevice;
    std::string volume = "/volume1";
    std::string updaterDir = "/volume1/upd@te";
    bool vendorOnBoot = true;
    bool vendorInPatch = true;
};

class BootScene {
  public:
    explicit BootScene(const SceneOptions &options = SceneOptions())
        : opts_(options), random_(16), patch_(options.updaterDir)
    {
        sandbox::WriteFile("/etc.defaults/qeltinfo.conf", kSysInfo);
        sandbox::WriteFile("/etc.defaults/VERSION", kSysVersion);

        oldZImage = Bytes(5000);
        oldRdGz = Bytes(3000);
        oldVendor = Bytes(700);
        oldList = "old list\n";
        std::vector<sandbox::ImageFile> files = {
            {"zImage", oldZImage}, {"rd.gz", oldRdGz}, {"checksum.qelt", oldList}};
        if (opts_.vendorOnBoot)
            files.push_back({"vendor", oldVendor});
        device_.emplace(opts_.model.device, sandbox::MakeExt2Image(files));
        std::filesystem::create_directories(kBootMount);
        Mount();

        std::filesystem::create_directories(opts_.updaterDir);
        newZImage = Bytes(6000);
        newRdBin = Bytes(4000);
        newVendor = Bytes(900);
        // The patch's list, in an order other than the table's, with lines that no entry
        // selects. The ramdisk's line names the image it verifies and carries the boot file's
        // name after its five fields, where the verification does not read.
        if (opts_.vendorInPatch) {
            patch_.AddFile("vendor", newVendor);
            patchLines.push_back(patch_.lines.back().Text());
        }
        patch_.AddFile("VERSION", kPatchVersion);
        patchLines.push_back(patch_.lines.back().Text());
        patch_.AddFile("rd.bin", newRdBin);
        patchLines.push_back(patch_.lines.back().Text() + " rd.gz");
        patch_.AddFile("updater", Bytes(300));
        patchLines.push_back(patch_.lines.back().Text());
        patch_.AddFile("zImage", newZImage);
        patchLines.push_back(patch_.lines.back().Text());
        WritePatchList(patchLines);

        SetSetting(gszVolume, sizeof gszVolume, opts_.volume);
        SetSetting(gszUpdaterDir, sizeof gszUpdaterDir, opts_.updaterDir);
        EXPECT_EQ(chdir(opts_.updaterDir.c_str()), 0) << opts_.updaterDir;

        std::memcpy(opts_.model.table, grgBootFilePatchInfo, sizeof grgBootFilePatchInfo);
        *opts_.model.count = 3;
    }

    ~BootScene()
    {
        (void)chdir("/");
        Unmount();
    }

    BootScene(const BootScene &) = delete;
    BootScene &operator=(const BootScene &) = delete;

    PATCH_INFO *table() const { return opts_.model.table; }
    int count() const { return *opts_.model.count; }
    std::string Backup(const std::string &name) const
    {
        return opts_.volume + "/qeltb@ckup/" + name;
    }
    std::string Patch(const std::string &name) const { return opts_.updaterDir + "/" + name; }
    static std::string Boot(const std::string &name)
    {
        return std::string(kBootMount) + "/" + name;
    }

    void Mount()
    {
        ASSERT_EQ(mount(device_->path().c_str(), kBootMount, "ext2", 0, nullptr), 0)
            << std::strerror(errno);
        mounted_ = true;
    }
    void Unmount()
    {
        if (mounted_ && umount2(kBootMount, 0) == 0)
            mounted_ = false;
    }

    void WritePatchList(const std::vector<std::string> &lines) const
    {
        std::string text;
        for (const std::string &l : lines)
            text += l + "\n";
        patch_.WriteList(text);
    }

    // The boot partition's list as the install composes it: for each entry it installs, in
    // table order, every line of the patch's list that the entry's name matches as a
    // case-insensitive pattern.
    std::string ComposedList() const
    {
        std::string text;
        for (int i = 0; i < count(); ++i) {
            if (table()[i].fNeedUpdate != 1)
                continue;
            const std::regex pattern(table()[i].szPart, std::regex::basic | std::regex::icase);
            for (const std::string &line : patchLines)
                if (std::regex_search(line, pattern))
                    text += line + "\n";
        }
        return text;
    }

    std::string Bytes(size_t size)
    {
        std::string s(size, '\0');
        for (char &c : s)
            c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random_));
        return s;
    }

    std::string oldZImage, oldRdGz, oldVendor, oldList;
    std::string newZImage, newRdBin, newVendor;
    std::vector<std::string> patchLines;

  private:
    static void SetSetting(char *buf, size_t size, const std::string &text)
    {
        ASSERT_LT(text.size(), size) << text;
        std::snprintf(buf, size, "%s", text.c_str());
    }

    SceneOptions opts_;
    std::mt19937 random_;
    sandbox::ChecksumListFixture patch_;
    std::optional<sandbox::BlockDevice> device_;
    bool mounted_ = false;
};

// ---- The whole pass on both models ----------------------------------------------------------

class BootPatchRoad : public ::testing::TestWithParam<Model> {};

TEST_P(BootPatchRoad, BackupInstallVerifyRestore)
{
    SANDBOX_REQUIRED();
    BootScene scene({.model = GetParam()});
    PATCH_INFO *table = scene.table();

    ASSERT_EQ(QELTBootInitPatch(table, scene.count()), 0);
    EXPECT_EQ(table[0].datalen, Occupied(scene.Patch("zImage")));
    EXPECT_EQ(table[1].datalen, Occupied(scene.Patch("rd.bin")));
    EXPECT_EQ(table[2].datalen, Occupied(scene.Patch("vendor")));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(table[i].fNeedUpdate, 1) << table[i].szPart;

    ASSERT_EQ(QELTBootBackupPatch(table, scene.count()), 0);
    EXPECT_EQ(Contents(scene.Backup("zImage")), scene.oldZImage);
    EXPECT_EQ(Contents(scene.Backup("rd.gz")), scene.oldRdGz);
    EXPECT_EQ(Contents(scene.Backup("vendor")), scene.oldVendor);

    ASSERT_EQ(QELTBootInstallPatch(table, scene.count(), 0), 0);
    // Written through to the image, not only to the page cache of this mount.
    scene.Unmount();
    scene.Mount();
    EXPECT_EQ(Contents(BootScene::Boot("zImage")), scene.newZImage);
    EXPECT_EQ(Contents(BootScene::Boot("rd.bin")), scene.newRdBin);
    EXPECT_EQ(Contents(BootScene::Boot("vendor")), scene.newVendor);
    // The ramdisk is installed as rd.bin; rd.gz is left as it was.
    EXPECT_EQ(Contents(BootScene::Boot("rd.gz")), scene.oldRdGz);
    const std::string composed = scene.ComposedList();
    EXPECT_EQ(composed,
              scene.patchLines[4] + "\n" + scene.patchLines[2] + "\n" + scene.patchLines[0] + "\n");
    EXPECT_EQ(Contents(BootScene::Boot("checksum.qelt")), composed);
    EXPECT_EQ(Contents("/tmp/checksum.qelt.tmp"), composed);

    const size_t mark = LogMark();
    EXPECT_EQ(QELTBootVerifyPatch(kBootMount), 0);
    EXPECT_EQ(Logged(mark), std::vector<std::string>{});

    ASSERT_EQ(QELTBootRestorePatch(table, scene.count()), 0);
    scene.Unmount();
    scene.Mount();
    EXPECT_EQ(Contents(BootScene::Boot("zImage")), scene.oldZImage);
    EXPECT_EQ(Contents(BootScene::Boot("rd.gz")), scene.oldRdGz);
    EXPECT_EQ(Contents(BootScene::Boot("vendor")), scene.oldVendor);
}

INSTANTIATE_TEST_SUITE_P(Models, BootPatchRoad, ::testing::Values(kBootDevice, kEmmc),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BootPatchLog, InstallAnnouncesEachCommand)
{
    SANDBOX_REQUIRED();
    BootScene scene;
    ASSERT_EQ(QELTBootInitPatch(scene.table(), scene.count()), 0);
    const size_t mark = LogMark();
    ASSERT_EQ(QELTBootInstallPatch(scene.table(), scene.count(), 0), 0);
    const std::string grep = "/bin/grep -i -e '%s' -- 'checksum.qelt' >> '/tmp/checksum.qelt.tmp'";
    std::vector<std::string> expected;
    for (const char *part : {"zImage", "rd.gz", "vendor"}) {
        const std::string file = std::strcmp(part, "rd.gz") == 0 ? "rd.bin" : part;
        expected.push_back("boot_install_patch.cpp:N checksum generated by [" +
                           std::regex_replace(grep, std::regex("%s"), part) + "]");
        expected.push_back("boot_install_patch.cpp:N file [" + file +
                           "] is being copied to [/tmp/bootmnt]");
        expected.push_back("boot_install_patch.cpp:N file [/tmp/bootmnt/" + file +
                           "] process done.");
    }
    expected.push_back("boot_install_patch.cpp:N checksum file updated by [/bin/cp -f -- "
                       "'/tmp/checksum.qelt.tmp' '/tmp/bootmnt/checksum.qelt']");
    EXPECT_EQ(Logged(mark), expected);
}

// ---- The plan --------------------------------------------------------------------------------

struct InitCase {
    const char *name;
    std::function<void(BootScene &)> arrange;
    int rc;
    const char *logged; // "" for none
    std::vector<int> needUpdate;
};

void PrintTo(const InitCase &c, std::ostream *os)
{
    *os << c.name;
}

class BootInitPatch : public ::testing::TestWithParam<InitCase> {};

TEST_P(BootInitPatch, PlansFromThePatch)
{
    SANDBOX_REQUIRED();
    const InitCase &c = GetParam();
    BootScene scene;
    ASSERT_NO_FATAL_FAILURE(c.arrange(scene));
    PATCH_INFO *table = scene.table();
    for (int i = 0; i < 3; ++i) {
        table[i].start = 11;
        table[i].size = 22;
        table[i].balance = -3;
        table[i].delta = 4;
    }
    const size_t mark = LogMark();
    EXPECT_EQ(QELTBootInitPatch(table, scene.count()), c.rc);
    std::vector<std::string> logged = Logged(mark);
    if (*c.logged)
        EXPECT_EQ(logged, std::vector<std::string>{c.logged});
    else
        EXPECT_EQ(logged, std::vector<std::string>{});
    for (size_t i = 0; i < c.needUpdate.size(); ++i)
        EXPECT_EQ(table[i].fNeedUpdate, c.needUpdate[i]) << table[i].szPart;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(table[i].start, 11u);
        EXPECT_EQ(table[i].size, 22u);
        EXPECT_EQ(table[i].balance, -3);
        EXPECT_EQ(table[i].delta, 4);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootInitPatch,
    ::testing::Values(InitCase{"NoZImage",
                               [](BootScene &) { ASSERT_EQ(unlink("zImage"), 0); },
                               -1,
                               "boot_init_patch.cpp:N Lake of zImage for upgrade",
                               {0}},
                      // A patch carrying the ramdisk under its boot name only still lacks it.
                      InitCase{"NoRdBin",
                               [](BootScene &) { ASSERT_EQ(rename("rd.bin", "rd.gz"), 0); },
                               -1,
                               "boot_init_patch.cpp:N Lake of rd.bin for upgrade",
                               {1, 0}},
                      InitCase{"ImageThroughLink",
                               [](BootScene &) {
                                   ASSERT_EQ(rename("zImage", "zImage.real"), 0);
                                   ASSERT_EQ(symlink("zImage.real", "zImage"), 0);
                               },
                               0,
                               "",
                               {1, 1, 1}},
                      InitCase{"DanglingLinkIsNoImage",
                               [](BootScene &) {
                                   ASSERT_EQ(unlink("zImage"), 0);
                                   ASSERT_EQ(symlink("gone", "zImage"), 0);
                               },
                               -1,
                               "boot_init_patch.cpp:N Lake of zImage for upgrade",
                               {0}},
                      InitCase{"InstalledVendorUnreadable",
                               [](BootScene &) {
                                   ASSERT_EQ(unlink("vendor"), 0);
                                   ASSERT_EQ(unlink("/tmp/bootmnt/vendor"), 0);
                                   ASSERT_EQ(symlink("vendor", "/tmp/bootmnt/vendor"), 0);
                               },
                               -1,
                               "boot_init_patch.cpp:N Failed to stat file /tmp/bootmnt/vendor",
                               {1, 1, 0}}),
    [](const auto &info) { return std::string(info.param.name); });

// Without the vendor file in the patch the entry keeps the room of the installed one, and is
// then neither backed up, installed nor restored.
TEST(BootInitPatchVendor, OptionalEntryLeftAlone)
{
    SANDBOX_REQUIRED();
    for (bool onBoot : {true, false}) {
        SCOPED_TRACE(onBoot ? "vendor on the boot partition" : "no vendor anywhere");
        BootScene scene({.vendorOnBoot = onBoot, .vendorInPatch = false});
        PATCH_INFO *table = scene.table();
        ASSERT_EQ(QELTBootInitPatch(table, scene.count()), 0);
        EXPECT_EQ(table[2].fNeedUpdate, 0);
        EXPECT_EQ(table[2].datalen, onBoot ? Occupied(BootScene::Boot("vendor")) : 0u);
        ASSERT_EQ(QELTBootBackupPatch(table, scene.count()), 0);
        EXPECT_FALSE(Exists(scene.Backup("vendor")));
        ASSERT_EQ(QELTBootInstallPatch(table, scene.count(), 0), 0);
        const size_t mark = LogMark();
        ASSERT_EQ(QELTBootRestorePatch(table, scene.count()), 0);
        EXPECT_TRUE(Contains(Logged(mark), "boot_restore_patch.cpp:N Skip restoring [vendor]"));
        EXPECT_EQ(Contents(BootScene::Boot("vendor")), onBoot ? scene.oldVendor : "<none>");
        scene.Unmount();
    }
}

// ---- The backup ------------------------------------------------------------------------------

TEST(BootBackupPatch, MissingRequiredFileFailsAtItsEntry)
{
    SANDBOX_REQUIRED();
    BootScene scene;
    ASSERT_EQ(unlink("/tmp/bootmnt/rd.gz"), 0);
    ASSERT_EQ(QELTBootInitPatch(scene.table(), scene.count()), 0);
    const size_t mark = LogMark();
    EXPECT_EQ(QELTBootBackupPatch(scene.table(), scene.count()), -1);
    EXPECT_TRUE(Contains(Logged(mark), "boot_backup_patch.cpp:N fail to backup images. cp -f -- "
                                       "'/tmp/bootmnt/rd.gz' '/volume1/qeltb@ckup'"));
    EXPECT_EQ(Contents(scene.Backup("zImage")), scene.oldZImage);
    EXPECT_FALSE(Exists(scene.Backup("vendor")));
}

TEST(BootBackupPatch, DirectoryThatCannotBeMadeFails)
{
    SANDBOX_REQUIRED();
    BootScene scene({.volume = "/tmp/plainfile"});
    sandbox::WriteFile("/tmp/plainfile", "x");
    ASSERT_EQ(QELTBootInitPatch(scene.table(), scene.count()), 0);
    const size_t mark = LogMark();
    EXPECT_EQ(QELTBootBackupPatch(scene.table(), scene.count()), -1);
    EXPECT_EQ(Logged(mark),
              std::vector<std::string>{"boot_backup_patch.cpp:N fail to create qeltb@ckup."});
}

// On a volume whose root every user may write, a link planted at the backup directory's name
// is replaced by a directory of root's: the old boot files never land where it points. Where
// only root may write, the directory's name is used as it stands.
TEST(BootBackupPatch, LinkPlantedOnASharedVolumeIsReplaced)
{
    SANDBOX_REQUIRED();
    BootScene scene;
    std::filesystem::create_directories("/run/elsewhere");
    ASSERT_EQ(chmod("/volume1", 01777), 0);
    ASSERT_EQ(QELTBootInitPatch(scene.table(), scene.count()), 0);

    // Started with a umask that shares all, only root may write it; with a stricter one, that
    // one is kept.
    for (const auto &[mask, mode] : {std::pair<mode_t, mode_t>{0, 0755}, {077, 0700}}) {
        SCOPED_TRACE(mask);
        std::filesystem::remove_all("/volume1/qeltb@ckup");
        ASSERT_EQ(symlink("/run/elsewhere", "/volume1/qeltb@ckup"), 0);
        ASSERT_EQ(lchown("/volume1/qeltb@ckup", 65534, 65534), 0);
        const mode_t umaskBefore = umask(mask);
        EXPECT_EQ(QELTBootBackupPatch(scene.table(), scene.count()), 0);
        EXPECT_EQ(umask(umaskBefore), mask) << "the caller's umask is not put back";
        EXPECT_TRUE(std::filesystem::is_empty("/run/elsewhere"));
        struct stat st;
        ASSERT_EQ(lstat("/volume1/qeltb@ckup", &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(Contents(scene.Backup("zImage")), scene.oldZImage);
    }

    // Where only root may write the volume's root, a link there is root's own, and still never
    // followed: whoever may change a directory on its way could swap what the restore reads.
    ASSERT_EQ(chmod("/volume1", 0755), 0);
    std::filesystem::remove_all("/volume1/qeltb@ckup");
    ASSERT_EQ(symlink("/run/elsewhere", "/volume1/qeltb@ckup"), 0);
    EXPECT_EQ(QELTBootBackupPatch(scene.table(), scene.count()), 0);
    EXPECT_TRUE(std::filesystem::is_empty("/run/elsewhere"));
    struct stat st;
    ASSERT_EQ(lstat("/volume1/qeltb@ckup", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(Contents(scene.Backup("zImage")), scene.oldZImage);
}

// A backup from an earlier run is never taken for this run's: an optional file that is not on
// the boot partition now has no backup, and the restore removes what the install put there.
TEST(BootBackupPatch, StaleBackupIsNotRestored)
{
    SANDBOX_REQUIRED();
    BootScene scene({.vendorOnBoot = false});
    sandbox::WriteFile(scene.Backup("vendor"), "vendor of an earlier run");
    sandbox::WriteFile(scene.Backup("zImage"), "zImage of an earlier run");
    sandbox::WriteFile(scene.Backup("unrelated"), "kept");
    ASSERT_EQ(QELTBootInitPatch(scene.table(), scene.count()), 0);
    ASSERT_EQ(QELTBootBackupPatch(scene.table(), scene.count()), 0);
    EXPECT_FALSE(Exists(scene.Backup("vendor")));
    EXPECT_EQ(Contents(scene.Backup("zImage")), scene.oldZImage);
    // The earlier run's copies are set aside whole, not mixed with the new ones.
    EXPECT_FALSE(Exists(scene.Backup("unrelated")));
    EXPECT_EQ(Contents("/volume1/qeltb@ckup.prev/unrelated"), "kept");
    EXPECT_EQ(Contents("/volume1/qeltb@ckup.prev/zImage"), "zImage of an earlier run");

    ASSERT_EQ(QELTBootInstallPatch(scene.table(), scene.count(), 0), 0);
    ASSERT_EQ(Contents(BootScene::Boot("vendor")), scene.newVendor);
    const size_t mark = LogMark();
    EXPECT_EQ(QELTBootRestorePatch(scene.table(), scene.count()), 0);
    EXPECT_FALSE(Exists(BootScene::Boot("vendor")));
    EXPECT_TRUE(Contains(Logged(mark), "boot_restore_patch.cpp:N Removing file "
                                       "[/tmp/bootmnt/vendor], result[0]"));
    EXPECT_EQ(Contents(BootScene::Boot("zImage")), scene.oldZImage);
}

// The earlier run's backups may be the only copy of boot files it overwrote: they go aside as
// qeltb@ckup.prev, one generation, whatever stood at that name before (an older generation, a
// link) gone without being followed.
TEST(BootBackupPatch, SetsTheEarlierRunsBackupsAsideOneGeneration)
{
    SANDBOX_REQUIRED();
    const std::string prev = "/volume1/qeltb@ckup.prev";
    const std::vector<std::pair<const char *, std::function<void()>>> before = {
        {"an older generation", [&] { sandbox::WriteFile(prev + "/zImage", "two runs back"); }},
        {"a link to a directory of root's",
         [&] {
             sandbox::WriteFile("/run/roots/zImage", "elsewhere");
             ASSERT_EQ(symlink("/run/roots", prev.c_str()), 0);
         }},
    };
    BootScene boot;
    ASSERT_EQ(QELTBootInitPatch(boot.table(), boot.count()), 0);
    for (const auto &[label, scene] : before) {
        SCOPED_TRACE(label);
        std::filesystem::remove_all(prev);
        scene();
        sandbox::WriteFile(boot.Backup("zImage"), "one run back");
        ASSERT_EQ(QELTBootBackupPatch(boot.table(), boot.count()), 0);
        struct stat st;
        ASSERT_EQ(lstat(prev.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(Contents(prev + "/zImage"), "one run back");
        EXPECT_EQ(Contents(boot.Backup("zImage")), boot.oldZImage);
        EXPECT_EQ(Contents("/run/roots/zImage"),
                  std::string(label).find("link") != std::string::npos ? "elsewhere" : "<none>");
    }
}

// A default ACL on `dir` naming user 1000 with `userPerm` under a mask of `maskPerm`.
void SetDefaultAcl(const std::string &dir, uint16_t userPerm, uint16_t maskPerm)
{
    sandbox::SetDefaultAcl(dir, {{sandbox::kAclUserObj, 7},
                                 {sandbox::kAclUser, userPerm, 1000},
                                 {sandbox::kAclGroupObj, 5},
                                 {sandbox::kAclMask, maskPerm},
                                 {sandbox::kAclOther, 5}});
}

using sandbox::SetOwnerAndMode;

// What an earlier run or another user left at the backup directory's name on a volume only root
// may write, with a file in it (or where a link there leads): a backup directory the restore
// copies from is kept only where no one but root could have changed what it holds.
struct LeftDirCase {
    const char *name;
    std::function<void()> scene;
    bool kept;
    const char *linkedTo = nullptr; // where a link at the name leads, left as it was
};

void PrintTo(const LeftDirCase &c, std::ostream *os)
{
    *os << c.name;
}

class BootBackupLeftDir : public ::testing::TestWithParam<LeftDirCase> {};

constexpr const char *kLeftDir = "/volume1/qeltb@ckup";

// The directory at `dir` with the file of an earlier run in it.
void LeftDir(const std::string &dir, uid_t owner, gid_t group, mode_t mode)
{
    sandbox::WriteFile(dir + "/earlier", "an earlier run's");
    SetOwnerAndMode(dir, owner, group, mode);
}

TEST_P(BootBackupLeftDir, IsKeptOnlyWhereOnlyRootCouldChangeIt)
{
    SANDBOX_REQUIRED();
    const LeftDirCase &c = GetParam();
    BootScene scene;
    ASSERT_EQ(chmod("/volume1", 0755), 0);
    c.scene();
    if (HasFatalFailure())
        return;
    ASSERT_EQ(QELTBootInitPatch(scene.table(), scene.count()), 0);

    ASSERT_EQ(QELTBootBackupPatch(scene.table(), scene.count()), 0);
    // One to trust is set aside as the earlier run's backups; any other is gone.
    EXPECT_EQ(Contents(std::string(kLeftDir) + ".prev/earlier"),
              c.kept ? "an earlier run's" : "<none>");
    EXPECT_EQ(Contents(std::string(kLeftDir) + "/earlier"), "<none>");
    if (c.linkedTo) {
        // Removed, never followed: what it led to holds what it held, and no backups.
        EXPECT_EQ(Contents(std::string(c.linkedTo) + "/earlier"), "an earlier run's");
        EXPECT_FALSE(Exists(std::string(c.linkedTo) + "/zImage"));
    }
    struct stat st;
    ASSERT_EQ(lstat(kLeftDir, &st), 0);
    ASSERT_TRUE(S_ISDIR(st.st_mode));
    if (!c.kept) {
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << std::oct << st.st_mode;
        EXPECT_LT(getxattr(kLeftDir, "system.posix_acl_default", nullptr, 0), 0)
            << "the default ACL stayed";
    }
    EXPECT_EQ(Contents(scene.Backup("zImage")), scene.oldZImage);
    EXPECT_EQ(Contents(scene.Backup("rd.gz")), scene.oldRdGz);
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, BootBackupLeftDir,
    ::testing::Values(
        LeftDirCase{"RootsOwn", [] { LeftDir(kLeftDir, 0, 0, 0755); }, true},
        LeftDirCase{"OpenToAll", [] { LeftDir(kLeftDir, 0, 0, 0777); }, false},
        LeftDirCase{"WritableByUsersGroup", [] { LeftDir(kLeftDir, 0, 1000, 0775); }, false},
        LeftDirCase{"OfAUser", [] { LeftDir(kLeftDir, 1000, 1000, 0755); }, false},
        // The default ACL would hand the user write on every backup made in it.
        LeftDirCase{"DefaultAclForAUser",
                    [] {
                        LeftDir(kLeftDir, 0, 0, 0755);
                        SetDefaultAcl(kLeftDir, 7, 7);
                    },
                    false},
        LeftDirCase{"DefaultAclForAUserMaskedOut",
                    [] {
                        LeftDir(kLeftDir, 0, 0, 0755);
                        SetDefaultAcl(kLeftDir, 7, 5);
                    },
                    true},
        LeftDirCase{"RootsFile", [] { sandbox::WriteFile(kLeftDir, "not a directory"); }, false},
        // A link is never followed, whoever's it is and whatever it leads to.
        LeftDirCase{"UsersLinkToRootsDir",
                    [] {
                        LeftDir("/run/roots", 0, 0, 0755);
                        ASSERT_EQ(symlink("/run/roots", kLeftDir), 0);
                        ASSERT_EQ(lchown(kLeftDir, 1000, 1000), 0);
                    },
                    false, "/run/roots"},
        LeftDirCase{"RootsLinkToRootsDir",
                    [] {
                        LeftDir("/run/roots", 0, 0, 0755);
                        ASSERT_EQ(symlink("/run/roots", kLeftDir), 0);
                    },
                    false, "/run/roots"},
        LeftDirCase{"RootsLinkToOpenDir",
                    [] {
                        LeftDir("/run/open", 0, 0, 0777);
                        ASSERT_EQ(symlink("/run/open", kLeftDir), 0);
                    },
                    false, "/run/open"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The install -----------------------------------------------------------------------------

TEST(BootInstallPatch, ListWithoutRamdiskLineFailsAtTheGrep)
{
    SANDBOX_REQUIRED();
    BootScene scene;
    std::vector<std::string> lines = scene.patchLines;
    lines.erase(lines.begin() + 2);
    scene.WritePatchList(lines);
    ASSERT_EQ(QELTBootInitPatch(scene.table(), scene.count()), 0);
    const size_t mark = LogMark();
    EXPECT_EQ(QELTBootInstallPatch(scene.table(), scene.count(), 0), -1);
    EXPECT_TRUE(Contains(Logged(mark), "boot_install_patch.cpp:N Fail to get checksum. "
                                       "[/bin/grep -i -e 'rd.gz' -- 'checksum.qelt' >> "
                                       "'/tmp/checksum.qelt.tmp']"));
    // Nothing is undone: the kernel is new, the ramdisk and the list are not.
    EXPECT_EQ(Contents(BootScene::Boot("zImage")), scene.newZImage);
    EXPECT_FALSE(Exists(BootScene::Boot("rd.bin")));
    EXPECT_EQ(Contents(BootScene::Boot("checksum.qelt")), scene.oldList);
}

// An image or list swapped for something that is not a regular file after the plan: a FIFO
// with a writer that never writes would hold cp or grep for good, a link to /dev/zero feed it
// without end. The install fails at that file instead. An alarm ends a regression as a failure.
TEST(BootInstallPatch, FileSwappedForANonRegularOneFailsAtOnce)
{
    SANDBOX_REQUIRED();
    struct Row {
        const char *file, *message;
        bool fifo; // else a link to /dev/zero
    };
    const Row rows[] = {
        {"zImage", "boot_install_patch.cpp:N fail to install patch.", true},
        {"zImage", "boot_install_patch.cpp:N fail to install patch.", false},
        {"checksum.qelt", "boot_install_patch.cpp:N Fail to get checksum. ", true},
        {"checksum.qelt", "boot_install_patch.cpp:N Fail to get checksum. ", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.file) + (row.fifo ? " as a FIFO" : " as /dev/zero"));
        BootScene scene;
        ASSERT_EQ(QELTBootInitPatch(scene.table(), scene.count()), 0);
        const std::string path = scene.Patch(row.file);
        ASSERT_EQ(unlink(path.c_str()), 0);
        int writer = -1;
        if (row.fifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
            writer = open(path.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(writer, 0);
        } else {
            ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
        }
        const size_t mark = LogMark();
        alarm(10);
        EXPECT_EQ(QELTBootInstallPatch(scene.table(), scene.count(), 0), -1);
        alarm(0);
        if (writer >= 0)
            close(writer);
        ASSERT_EQ(unlink(path.c_str()), 0); // the next scene writes its patch there
        const std::vector<std::string> log = Logged(mark);
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string &l) {
            return l.rfind(row.message, 0) == 0;
        })) << ::testing::PrintToString(log);
        EXPECT_EQ(Contents(BootScene::Boot("zImage")), scene.oldZImage);
        EXPECT_EQ(Contents(BootScene::Boot("checksum.qelt")), scene.oldList);
    }
}

// What stands at an image's name in the patch instead of a regular file counts as present: the
// plan takes its room from stat, which waits on nothing, and the install refuses it at its copy
// instead of waiting on it or reading it without end, so that the road restores the boot files.
TEST(BootInstallPatch, ImageThatIsNoRegularFileIsPlannedThenRefused)
{
    SANDBOX_REQUIRED();
    enum class Kind { FifoWithSilentWriter, LinkToZero, LinkToProc, Directory, Socket };
    struct Row {
        const char *file;
        Kind kind;
        const char *label;
    };
    // clang-format off
    const Row rows[] = {
        {"zImage", Kind::FifoWithSilentWriter, "a FIFO with a silent writer"},
        {"zImage", Kind::LinkToZero,           "a link to /dev/zero"},
        {"zImage", Kind::Directory,            "a directory"},
        {"rd.bin", Kind::LinkToProc,           "a link to a file of procfs"},
        {"rd.bin", Kind::Socket,               "a listening socket"},
        {"vendor", Kind::FifoWithSilentWriter, "a FIFO with a silent writer"},
        {"vendor", Kind::LinkToZero,           "a link to /dev/zero"},
        {"vendor", Kind::Directory,            "a directory"},
        {"vendor", Kind::Socket,               "a listening socket"},
    };
    // clang-format on
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.file) + " as " + row.label);
        BootScene scene;
        const std::string path = scene.Patch(row.file);
        ASSERT_EQ(unlink(path.c_str()), 0);
        int held = -1;
        switch (row.kind) {
        case Kind::FifoWithSilentWriter:
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
            held = open(path.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(held, 0);
            break;
        case Kind::LinkToZero:
            ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
            break;
        case Kind::LinkToProc:
            ASSERT_EQ(symlink("/proc/self/status", path.c_str()), 0);
            break;
        case Kind::Directory:
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
            break;
        case Kind::Socket: {
            held = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(held, 0);
            sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            ASSERT_LT(path.size(), sizeof addr.sun_path);
            path.copy(addr.sun_path, path.size());
            ASSERT_EQ(bind(held, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
            ASSERT_EQ(listen(held, 1), 0);
            break;
        }
        }
        PATCH_INFO *table = scene.table();
        const int entry = std::string(row.file) == "zImage" ? 0 : row.file[0] == 'r' ? 1 : 2;
        alarm(10); // a plan or an install that waits on the plant ends as a failure
        size_t mark = LogMark();
        EXPECT_EQ(QELTBootInitPatch(table, scene.count()), 0);
        EXPECT_EQ(Logged(mark), std::vector<std::string>{});
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(table[i].fNeedUpdate, 1) << table[i].szPart;
        EXPECT_EQ(table[entry].datalen, Occupied(path));
        ASSERT_EQ(QELTBootBackupPatch(table, scene.count()), 0);
        mark = LogMark();
        EXPECT_EQ(QELTBootInstallPatch(table, scene.count(), 0), -1);
        alarm(0);
        EXPECT_TRUE(Contains(Logged(mark), "boot_install_patch.cpp:N fail to install patch."))
            << ::testing::PrintToString(Logged(mark));
        ASSERT_EQ(QELTBootRestorePatch(table, scene.count()), 0);
        if (held >= 0)
            close(held);
        scene.Unmount();
        scene.Mount();
        EXPECT_EQ(Contents(BootScene::Boot("zImage")), scene.oldZImage);
        EXPECT_EQ(Contents(BootScene::Boot("rd.gz")), scene.oldRdGz);
        EXPECT_EQ(Contents(BootScene::Boot("vendor")), scene.oldVendor);
        std::filesystem::remove_all(path); // the next scene writes its patch there
    }
}

// The pattern is a case-insensitive expression: "rd.gz" also selects "RDXGZ".
TEST(BootInstallPatch, PatternMatchesAsCaseInsensitiveExpression)
{
    SANDBOX_REQUIRED();
    BootScene scene;
    std::vector<std::string> lines = scene.patchLines;
    lines[2] = std::regex_replace(lines[2], std::regex(" rd\\.gz$"), " RDXGZ");
    scene.WritePatchList(lines);
    ASSERT_EQ(QELTBootInitPatch(scene.table(), scene.count()), 0);
    ASSERT_EQ(QELTBootInstallPatch(scene.table(), scene.count(), 0), 0);
    EXPECT_EQ(Contents(BootScene::Boot("checksum.qelt")),
              lines[4] + "\n" + lines[2] + "\n" + lines[0] + "\n");
}

TEST(BootInstallPatch, SmallUpdateCopiesImagesOnly)
{
    SANDBOX_REQUIRED();
    BootScene scene;
    sandbox::WriteFile("/tmp/checksum.qelt.tmp", "from an earlier run\n");
    ASSERT_EQ(QELTBootInitPatch(scene.table(), scene.count()), 0);
    const size_t mark = LogMark();
    ASSERT_EQ(QELTBootInstallPatch(scene.table(), scene.count(), 1), 0);
    EXPECT_EQ(Contents(BootScene::Boot("zImage")), scene.newZImage);
    EXPECT_EQ(Contents(BootScene::Boot("rd.bin")), scene.newRdBin);
    EXPECT_EQ(Contents(BootScene::Boot("vendor")), scene.newVendor);
    EXPECT_EQ(Contents(BootScene::Boot("checksum.qelt")), scene.oldList);
    EXPECT_FALSE(Exists("/tmp/checksum.qelt.tmp"));
    for (const std::string &line : Logged(mark))
        EXPECT_EQ(line.find("checksum"), std::string::npos) << line;
}

struct RecordCase {
    const char *name;
    const char *file; // removed before the install
    int rc;
    const char *logged;
};

void PrintTo(const RecordCase &c, std::ostream *os)
{
    *os << c.name;
}

class BootInstallRecords : public ::testing::TestWithParam<RecordCase> {};

TEST_P(BootInstallRecords, UnreadableRecordStopsBeforeAnyCopy)
{
    SANDBOX_REQUIRED();
    const RecordCase &c = GetParam();
    BootScene scene;
    ASSERT_EQ(QELTBootInitPatch(scene.table(), scene.count()), 0);
    ASSERT_EQ(unlink(c.file), 0);
    const size_t mark = LogMark();
    EXPECT_EQ(QELTBootInstallPatch(scene.table(), scene.count(), 0), c.rc);
    EXPECT_TRUE(Contains(Logged(mark), c.logged)) << ::testing::PrintToString(Logged(mark));
    EXPECT_EQ(Contents(BootScene::Boot("zImage")), scene.oldZImage);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootInstallRecords,
    ::testing::Values(RecordCase{"System", "/etc.defaults/VERSION", 6,
                                 "boot_install_patch.cpp:N Failed to get sys (/) info"},
                      RecordCase{"SystemUnique", "/etc.defaults/qeltinfo.conf", 8,
                                 "boot_install_patch.cpp:N Failed to get sys (/) info"},
                      RecordCase{"Patch", "/volume1/upd@te/VERSION", 7,
                                 "boot_install_patch.cpp:N Failed to get patch "
                                 "(/volume1/upd@te) info"}),
    [](const auto &info) { return std::string(info.param.name); });

// Tables of other engines carry names that the install takes off the boot partition instead.
struct ActionCase {
    const char *name;
    const char *file;
    int32_t emmc;
    const char *action; // "removed", "copied" or "skipped"
};

void PrintTo(const ActionCase &c, std::ostream *os)
{
    *os << c.name;
}

class BootInstallAction : public ::testing::TestWithParam<ActionCase> {};

TEST_P(BootInstallAction, ChosenByTheFileName)
{
    SANDBOX_REQUIRED();
    const ActionCase &c = GetParam();
    BootScene scene;
    const std::string action = c.action;
    sandbox::WriteFile(BootScene::Boot(c.file), "installed");
    if (action == "copied")
        sandbox::WriteFile(scene.Patch(c.file), "from the patch");
    PATCH_INFO table[1] = {{c.file, c.file, 0, 0, 0, 0, 0, 1, 0}};
    const int32_t saved = gbSupportEmmcBoot;
    gbSupportEmmcBoot = c.emmc;
    const size_t mark = LogMark();
    EXPECT_EQ(QELTBootInstallPatch(table, 1, 1), 0);
    gbSupportEmmcBoot = saved;
    const std::vector<std::string> logged = Logged(mark);
    if (action == "removed") {
        EXPECT_FALSE(Exists(BootScene::Boot(c.file)));
        EXPECT_TRUE(Contains(logged, "boot_install_patch.cpp:N file [/tmp/bootmnt/" +
                                         std::string(c.file) + "] is being removed"));
    } else {
        EXPECT_EQ(Contents(BootScene::Boot(c.file)),
                  action == "copied" ? "from the patch" : "installed");
        EXPECT_EQ(Contains(logged, "boot_install_patch.cpp:N file [/tmp/bootmnt/" +
                                       std::string(c.file) + "] process done."),
                  action == "copied");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootInstallAction,
    ::testing::Values(ActionCase{"Updater", "updater", 0, "removed"},
                      ActionCase{"Version", "VERSION", 1, "removed"},
                      ActionCase{"ArchiveOffEmmc", "hda1.tgz", 0, "removed"},
                      ActionCase{"ArchiveOnEmmc", "hda1.tgz", 1, "copied"},
                      ActionCase{"NamesCompareExactly", "Updater", 0, "copied"},
                      ActionCase{"ChecksumListIsNoEntry", "checksum.qelt", 0, "skipped"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The restore -----------------------------------------------------------------------------

TEST(BootRestorePatch, FailedEntryDoesNotStopTheOthers)
{
    SANDBOX_REQUIRED();
    BootScene scene;
    PATCH_INFO *table = scene.table();
    ASSERT_EQ(QELTBootInitPatch(table, scene.count()), 0);
    ASSERT_EQ(QELTBootBackupPatch(table, scene.count()), 0);
    ASSERT_EQ(QELTBootInstallPatch(table, scene.count(), 0), 0);
    // The kernel's backup cannot be copied back; the vendor file had none.
    ASSERT_EQ(unlink(scene.Backup("zImage").c_str()), 0);
    ASSERT_EQ(mkdir(scene.Backup("zImage").c_str(), 0755), 0);
    ASSERT_EQ(unlink(scene.Backup("vendor").c_str()), 0);
    const size_t mark = LogMark();
    EXPECT_EQ(QELTBootRestorePatch(table, scene.count()), -1);
    std::vector<std::string> logged = Logged(mark);
    ASSERT_EQ(logged.size(), 7u) << ::testing::PrintToString(logged);
    EXPECT_EQ(logged[0], "boot_restore_patch.cpp:N Restoring [zImage]");
    EXPECT_TRUE(std::regex_match(
        logged[1],
        std::regex(R"(boot_restore_patch\.cpp:N Copying file \[/volume1/qeltb@ckup/zImage\] )"
                   R"(as \[/tmp/bootmnt/zImage\], result\[[1-9][0-9]*\])")))
        << logged[1];
    EXPECT_EQ(logged[2], "boot_restore_patch.cpp:N Restore [zImage] fail, remove it from qeltboot");
    EXPECT_EQ(logged[3], "boot_restore_patch.cpp:N Restoring [rd.gz]");
    EXPECT_EQ(logged[4], "boot_restore_patch.cpp:N Copying file [/volume1/qeltb@ckup/rd.gz] as "
                         "[/tmp/bootmnt/rd.gz], result[0]");
    EXPECT_EQ(logged[5], "boot_restore_patch.cpp:N Restoring [vendor]");
    EXPECT_EQ(logged[6], "boot_restore_patch.cpp:N Removing file [/tmp/bootmnt/vendor], "
                         "result[0]");
    EXPECT_EQ(Contents(BootScene::Boot("zImage")), scene.newZImage);
    EXPECT_EQ(Contents(BootScene::Boot("rd.gz")), scene.oldRdGz);
    EXPECT_FALSE(Exists(BootScene::Boot("vendor")));

    // Removing what is not there is a failure of its own.
    EXPECT_EQ(QELTBootRestorePatch(table + 2, 1), -1);
}

// ---- The verification ------------------------------------------------------------------------

struct VerifyCase {
    const char *name;
    std::function<void()> spoil;
    int rc;
};

void PrintTo(const VerifyCase &c, std::ostream *os)
{
    *os << c.name;
}

void FlipByte(const std::string &path, size_t at)
{
    std::string contents = sandbox::ReadFile(path);
    contents[at] = static_cast<char>(contents[at] ^ 0x01);
    sandbox::WriteFile(path, contents);
}

class BootVerifyPatch : public ::testing::TestWithParam<VerifyCase> {};

// Verification of a boot partition after a good install, spoilt in one way.
TEST_P(BootVerifyPatch, AnswersForTheListedFiles)
{
    SANDBOX_REQUIRED();
    const VerifyCase &c = GetParam();
    BootScene scene;
    ASSERT_EQ(QELTBootInitPatch(scene.table(), scene.count()), 0);
    ASSERT_EQ(QELTBootInstallPatch(scene.table(), scene.count(), 0), 0);
    ASSERT_NO_FATAL_FAILURE(c.spoil());
    const size_t mark = LogMark();
    EXPECT_EQ(QELTBootVerifyPatch(kBootMount), c.rc);
    if (c.rc == 0)
        EXPECT_EQ(Logged(mark), std::vector<std::string>{});
    else
        EXPECT_EQ(Logged(mark),
                  std::vector<std::string>{"QELTBootVerifyPatch(N): fail to copy checksum file."});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootVerifyPatch,
    ::testing::Values(
        VerifyCase{"Intact", [] {}, 0},
        VerifyCase{"ByteFlipped", [] { FlipByte("/tmp/bootmnt/zImage", 4321); }, -1},
        VerifyCase{"Truncated", [] { ASSERT_EQ(truncate("/tmp/bootmnt/rd.bin", 3999), 0); }, -1},
        VerifyCase{"ListedFileMissing", [] { ASSERT_EQ(unlink("/tmp/bootmnt/vendor"), 0); }, -1},
        VerifyCase{"ListMissing", [] { ASSERT_EQ(unlink("/tmp/bootmnt/checksum.qelt"), 0); }, -1},
        // rd.gz has no line: the verification does not look at it.
        VerifyCase{"UnlistedFileChanged", [] { FlipByte("/tmp/bootmnt/rd.gz", 10); }, 0},
        VerifyCase{"UnlistedFileMissing", [] { ASSERT_EQ(unlink("/tmp/bootmnt/rd.gz"), 0); }, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Hostile names ---------------------------------------------------------------------------

// Paths that break any command they reach unquoted, or run "touch X" there when they reach it
// in double quotes.
const std::string kHostile = "h $(touch X)'q";

TEST(BootPatchNames, HostilePathsAreSingleWords)
{
    SANDBOX_REQUIRED();
    const std::string volume = "/volume1/" + kHostile;
    const std::string updaterDir = "/volume1/" + kHostile + "/upd@te";
    {
        BootScene scene({.volume = volume, .updaterDir = updaterDir});
        PATCH_INFO *table = scene.table();
        ASSERT_EQ(QELTBootInitPatch(table, scene.count()), 0);
        ASSERT_EQ(QELTBootBackupPatch(table, scene.count()), 0);
        EXPECT_EQ(Contents(scene.Backup("rd.gz")), scene.oldRdGz);
        ASSERT_EQ(QELTBootInstallPatch(table, scene.count(), 0), 0);
        EXPECT_EQ(Contents(BootScene::Boot("rd.bin")), scene.newRdBin);
        EXPECT_EQ(QELTBootVerifyPatch(kBootMount), 0);
        ASSERT_EQ(QELTBootRestorePatch(table, scene.count()), 0);
        EXPECT_EQ(Contents(BootScene::Boot("zImage")), scene.oldZImage);
        EXPECT_FALSE(Exists(scene.Patch("X")));
    }

    // The root partition mounted from a device of such a name, and a mount point of one.
    sandbox::BlockDevice dev("sda3", sandbox::MakeExt2Image({{"marker", "root"}}));
    struct stat st;
    ASSERT_EQ(stat(dev.path().c_str(), &st), 0);
    const std::string node = "/dev/" + kHostile;
    ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev), 0);
    ASSERT_EQ(chdir("/volume1"), 0);
    ASSERT_EQ(UPDTMountRootPartition(node.c_str()), 0);
    EXPECT_EQ(Contents("/tmpRoot/marker"), "root");
    EXPECT_EQ(MountsAt("/tmpRoot"), std::vector<std::string>{node});
    EXPECT_EQ(UPDTMountRootPartition(node.c_str()), 0);
    EXPECT_EQ(MountsAt("/tmpRoot").size(), 1u);
    const std::string point = "/tmp/" + kHostile;
    ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
    ASSERT_EQ(mount("/tmpRoot", point.c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_EQ(UPDTUmount(point.c_str()), 0);
    EXPECT_EQ(MountsAt(point), std::vector<std::string>{});
    EXPECT_EQ(UPDTUmount("/tmpRoot"), 0);
    EXPECT_FALSE(Exists("/volume1/X"));
}

// Names that begin with "-" are files and patterns, never options of cp, rm or grep.
TEST(BootPatchNames, DashNamesAreNeverOptions)
{
    SANDBOX_REQUIRED();
    BootScene scene;
    sandbox::WriteFile(BootScene::Boot("-v"), "old dash file");
    sandbox::ChecksumListFixture patch("/volume1/upd@te");
    patch.AddFile("-v", "new dash file");
    patch.WriteList(patch.Body());
    PATCH_INFO table[1] = {{"-v", "-v", 0, 0, 0, 0, 0, 0, 1}};
    ASSERT_EQ(QELTBootInitPatch(table, 1), 0);
    ASSERT_EQ(QELTBootBackupPatch(table, 1), 0);
    EXPECT_EQ(Contents(scene.Backup("-v")), "old dash file");
    ASSERT_EQ(QELTBootInstallPatch(table, 1, 0), 0);
    EXPECT_EQ(Contents(BootScene::Boot("-v")), "new dash file");
    EXPECT_EQ(Contents(BootScene::Boot("checksum.qelt")), patch.Body());
    EXPECT_EQ(QELTBootVerifyPatch(kBootMount), 0);
    ASSERT_EQ(QELTBootRestorePatch(table, 1), 0);
    EXPECT_EQ(Contents(BootScene::Boot("-v")), "old dash file");
}

} // namespace
