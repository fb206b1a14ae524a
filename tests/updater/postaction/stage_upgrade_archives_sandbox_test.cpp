// Staging of the upgrade archives on /volume1 with the real xz and the appliance's cksum: the
// staged archive, its checksum line, the moves beside it, and what a failure leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "sandbox.hpp"
#include "sandbox_layout.hpp"
#include "updater.h"

namespace {

namespace fs = std::filesystem;
constexpr const char kPatch[] = "/volume1/upd@te";
constexpr const char kVolume[] = "/volume1";

std::string Payload()
{
    std::string s;
    for (int i = 0; i < 200000; ++i)
        s += static_cast<char>('a' + (i * 7919) % 26);
    return s;
}

// hda1.tgz as the system makes it: xz data, whatever its name says.
void WriteArchive(const std::string &payload)
{
    sandbox::WriteFile("/run/payload", payload);
    sandbox::RunResult r =
        sandbox::RunProgram({"/bin/sh", "-c", "xz -c /run/payload > '/volume1/upd@te/hda1.tgz'"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

class Staging : public ::testing::Test {
  protected:
    void SetUp() override
    {
        fs::create_directories(kPatch);
        std::snprintf(gszUpdaterDir, sizeof gszUpdaterDir, "%s", kPatch);
        std::snprintf(gszVolume, sizeof gszVolume, "%s", kVolume);
        ASSERT_EQ(chdir(kPatch), 0);
        patch_.llExtractSize = 200;
    }
    std::string Staged(const std::string &name) const { return std::string(kVolume) + "/" + name; }
    static bool Logged(const std::string &text) { return sandbox::SyslogHas(text); }
    PATCH_VERSION_INFO patch_ = {};
};

TEST_F(Staging, DecompressesWithXAndTheListLineVerifies)
{
    const std::string payload = Payload();
    WriteArchive(payload);
    patch_.llExtractSize = 0; // -x stages whatever the sizes say

    EXPECT_EQ(StageUpgradeArchives(&patch_, 1), 0);
    EXPECT_EQ(sandbox::ReadFile(Staged("QeltUpgrade.tar")), payload);
    EXPECT_TRUE(fs::exists(std::string(kPatch) + "/hda1.tgz")); // decompressing keeps it
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress").substr(0, 5), "C:70:");
    // One data line, no trailer, and the library verifies the staged archive against it.
    std::string list = sandbox::ReadFile(Staged("checksum.qelt"));
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
    EXPECT_NE(list.find(" QeltUpgrade.tar "), std::string::npos) << list;
    EXPECT_EQ(QLIBCChecksumVerifyDir(kVolume), 0);
    char cwd[256];
    EXPECT_STREQ(getcwd(cwd, sizeof cwd), kPatch);
}

TEST_F(Staging, DecompressesWhenTheVolumeHasRoomForTheSizes)
{
    WriteArchive(Payload());
    patch_.llExtractSize = 300; // KB; the sandbox's volume has far more
    EXPECT_EQ(StageUpgradeArchives(&patch_, 0), 0);
    EXPECT_TRUE(fs::exists(Staged("QeltUpgrade.tar")));
    EXPECT_FALSE(fs::exists(Staged("QeltUpgrade.tar.gz")));
}

TEST_F(Staging, MovesWhenTheSizesLeaveNoRoomAndTheListLineVerifies)
{
    WriteArchive(Payload());
    const std::string archive = sandbox::ReadFile(std::string(kPatch) + "/hda1.tgz");
    patch_.llExtractSize = 1LL << 50; // more than any volume here
    sandbox::WriteFile(Staged("QeltUpgrade.tar"), "left by an earlier run");

    EXPECT_EQ(StageUpgradeArchives(&patch_, 0), 0);
    EXPECT_EQ(sandbox::ReadFile(Staged("QeltUpgrade.tar.gz")), archive);
    EXPECT_FALSE(fs::exists(std::string(kPatch) + "/hda1.tgz"));
    EXPECT_FALSE(fs::exists(Staged("QeltUpgrade.tar"))); // one archive form only
    EXPECT_TRUE(Logged("Require "));
    EXPECT_EQ(QLIBCChecksumVerifyDir(kVolume), 0);
}

// cksum may print more than its sum (a notice, a line of an earlier file): the list takes only
// the last line, whether or not it ends with a line end.
TEST_F(Staging, TheListTakesTheLastLineCksumPrints)
{
    const std::string real = std::string(sandbox::layout::kCoreutilsDir) + "/cksum";
    struct Row {
        const char *name;
        std::string script; // run as "cksum -o 3 <archive>"
    };
    const std::string sum = real + " \"$3\"";
    const Row rows[] = {
        {"lines before the sum",
         "echo 'cksum: a notice'\necho '4294967295 1 QeltUpgrade.tar'\nexec " + sum + "\n"},
        {"the sum without its line end", "echo 'cksum: a notice'\n" + sum + " | tr -d '\\n'\n"},
    };
    const std::string fake = "/run/cksum-lines";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        WriteArchive(Payload());
        sandbox::WriteFile(fake, "#!/bin/sh\n" + row.script, 0755);
        ASSERT_EQ(::mount(fake.c_str(), "/usr/bin/cksum", nullptr, MS_BIND, nullptr), 0);
        const int result = StageUpgradeArchives(&patch_, 1);
        ASSERT_EQ(::umount2("/usr/bin/cksum", 0), 0);
        ASSERT_EQ(result, 0);

        sandbox::RunResult own = sandbox::RunProgram({real, "QeltUpgrade.tar"}, {.cwd = kVolume});
        ASSERT_EQ(own.exitCode, 0) << own.err;
        const std::string line = own.out.substr(0, own.out.find('\n'));
        const std::string list = sandbox::ReadFile(Staged("checksum.qelt"));
        EXPECT_EQ(list.rfind(line + " ", 0), 0u) << list;
        EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
        EXPECT_EQ(QLIBCChecksumVerifyDir(kVolume), 0);
    }
}

TEST_F(Staging, CorruptArchiveFailsAndLeavesNothingStaged)
{
    sandbox::WriteFile(std::string(kPatch) + "/hda1.tgz", "not xz data at all");
    sandbox::WriteFile(std::string(kPatch) + "/packages/pkg.spk", "package");

    EXPECT_EQ(StageUpgradeArchives(&patch_, 1), 26);
    EXPECT_FALSE(fs::exists(Staged("QeltUpgrade.tar")));
    EXPECT_TRUE(fs::exists(std::string(kPatch) + "/hda1.tgz"));
    EXPECT_TRUE(fs::exists(std::string(kPatch) + "/packages/pkg.spk")); // not moved
    EXPECT_TRUE(Logged("Fail to move/extract hda1 and packages!!"));
}

// xz killed midway (here by the file-size limit) leaves a truncated tar: a failure, never a
// success, and the wait for the child ends.
TEST_F(Staging, DecompressionEndedBySignalFails)
{
    WriteArchive(Payload());
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = {64 * 1024, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int ret = StageUpgradeArchives(&patch_, 1);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);

    EXPECT_EQ(ret, 26);
    EXPECT_FALSE(fs::exists(Staged("QeltUpgrade.tar")));
    EXPECT_FALSE(fs::exists(Staged("checksum.qelt")));
}

// A moved archive is the patch's only copy: when its list cannot be written it goes back.
TEST_F(Staging, MovedArchiveGoesBackWhenTheListCannotBeWritten)
{
    WriteArchive(Payload());
    const std::string archive = sandbox::ReadFile(std::string(kPatch) + "/hda1.tgz");
    fs::create_directories(Staged("checksum.qelt")); // fopen "w" fails on a directory
    patch_.llExtractSize = 1LL << 50;                // no room: moved

    EXPECT_EQ(StageUpgradeArchives(&patch_, 0), 26);
    EXPECT_EQ(sandbox::ReadFile(std::string(kPatch) + "/hda1.tgz"), archive);
    EXPECT_FALSE(fs::exists(Staged("QeltUpgrade.tar.gz")));
    EXPECT_FALSE(fs::exists(Staged("QeltUpgrade.tar")));
}

// A longer archive or list of root's left on the volume by an earlier run, on a volume only root
// may write and on one every user may write (sticky): the staged file is the new one alone,
// with nothing of the old one's tail.
struct LeftoverCase {
    const char *name;
    mode_t volumeMode;
    const char *leftover; // the staged name an earlier run left
};

void PrintTo(const LeftoverCase &c, std::ostream *os)
{
    *os << c.name;
}

class StagingOverLeftovers : public Staging, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(StagingOverLeftovers, StagesTheNewFileAlone)
{
    const LeftoverCase &c = GetParam();
    const std::string payload = Payload();
    WriteArchive(payload);
    std::string old;
    while (old.size() < 2 * payload.size())
        old += "4294967295 1 QeltUpgrade.tar 1 2 an earlier run's line\n";
    sandbox::WriteFile(Staged(c.leftover), old);
    ASSERT_EQ(chmod(kVolume, c.volumeMode), 0);

    EXPECT_EQ(StageUpgradeArchives(&patch_, 1), 0);
    EXPECT_TRUE(sandbox::ReadFile(Staged("QeltUpgrade.tar")) == payload)
        << "the tar is not the payload alone";
    const std::string list = sandbox::ReadFile(Staged("checksum.qelt"));
    EXPECT_TRUE(!list.empty() && list.find('\n') == list.size() - 1)
        << "not one line alone: " << list.substr(0, 200);
    EXPECT_EQ(QLIBCChecksumVerifyDir(kVolume), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, StagingOverLeftovers,
    ::testing::Values(LeftoverCase{"ListOnPlainVolume", 0755, "checksum.qelt"},
                      LeftoverCase{"ListOnSharedVolume", 01777, "checksum.qelt"},
                      LeftoverCase{"TarOnPlainVolume", 0755, "QeltUpgrade.tar"},
                      LeftoverCase{"TarOnSharedVolume", 01777, "QeltUpgrade.tar"}),
    [](const auto &info) { return std::string(info.param.name); });

// An archive that is no regular file (whose read would wait for good or never end) fails the
// staging as a decompression or move that failed, with that step's own line; the move is not
// run, and nothing is staged.
struct NotRegularCase {
    const char *name;
    bool moved; // the sizes leave no room: the archive would be moved
    void (*plant)(const std::string &path);
};

void PrintTo(const NotRegularCase &c, std::ostream *os)
{
    *os << c.name;
}

class StagingNotRegular : public Staging, public ::testing::WithParamInterface<NotRegularCase> {};

TEST_P(StagingNotRegular, FailsAtTheStepWithItsOwnLine)
{
    const NotRegularCase &c = GetParam();
    const std::string src = std::string(kPatch) + "/hda1.tgz";
    c.plant(src);
    struct stat before;
    ASSERT_EQ(lstat(src.c_str(), &before), 0);
    sandbox::WriteFile(std::string(kPatch) + "/packages/pkg.spk", "package");
    patch_.llExtractSize = c.moved ? 1LL << 50 : 300;
    const size_t mark = sandbox::Syslog().size();

    EXPECT_EQ(StageUpgradeArchives(&patch_, 0), 26);
    std::vector<std::string> logged =
        sandbox::SyslogSince(mark, LOG_ERR, sandbox::Prefix::Numbered);
    ASSERT_FALSE(logged.empty());
    const std::string at = "stage_upgrade_archives.cpp:N ";
    if (c.moved) {
        EXPECT_EQ(logged.front().rfind(at + "Require ", 0), 0u)
            << logged.front(); // the reason it is moved
        logged.erase(logged.begin());
    }
    const std::vector<std::string> expected =
        c.moved ? std::vector<std::string>{at + "Move hda1.tgz to QeltUpgrade.tar.gz",
                                           at + "UPDTExecute(/bin/mv -fT -- "
                                                "'/volume1/upd@te/hda1.tgz' "
                                                "'/volume1/QeltUpgrade.tar.gz') fail.",
                                           at + "Fail to move/extract hda1 and packages!!"}
                : std::vector<std::string>{at + "Decompress hda1.tgz to QeltUpgrade.tar",
                                           at + "UPDTExecute(/usr/bin/xz -cd) fail.",
                                           at + "Fail to move/extract hda1 and packages!!"};
    EXPECT_EQ(logged, expected);
    struct stat after;
    ASSERT_EQ(lstat(src.c_str(), &after), 0) << "the archive was moved";
    EXPECT_EQ(after.st_ino, before.st_ino);
    for (const char *name : {"QeltUpgrade.tar", "QeltUpgrade.tar.gz", "checksum.qelt"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(Staged(name)))) << name;
    EXPECT_TRUE(fs::exists(std::string(kPatch) + "/packages/pkg.spk")); // not moved
}

void PlantFifo(const std::string &path)
{
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
}
void PlantDirectory(const std::string &path)
{
    ASSERT_TRUE(fs::create_directory(path));
}
void PlantLinkToZero(const std::string &path)
{
    ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StagingNotRegular,
                         ::testing::Values(NotRegularCase{"FifoDecompressed", false, PlantFifo},
                                           NotRegularCase{"FifoMoved", true, PlantFifo},
                                           NotRegularCase{"LinkToZeroDecompressed", false,
                                                          PlantLinkToZero},
                                           NotRegularCase{"LinkToZeroMoved", true, PlantLinkToZero},
                                           NotRegularCase{"DirectoryMoved", true, PlantDirectory}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Staging, WithoutTheArchiveOnlyTheOthersMove)
{
    sandbox::WriteFile(std::string(kPatch) + "/packages/new.spk", "new");
    sandbox::WriteFile(std::string(kPatch) + "/indexdb.txz", "index");
    sandbox::WriteFile(std::string(kPatch) + "/qelthdpack_img.txz", "hdpack");
    sandbox::WriteFile(Staged("QeltUpgradePackages/old.spk"), "old");

    EXPECT_EQ(StageUpgradeArchives(&patch_, 0), 0);
    EXPECT_EQ(sandbox::ReadFile(Staged("QeltUpgradePackages/new.spk")), "new");
    EXPECT_FALSE(fs::exists(Staged("QeltUpgradePackages/old.spk")));
    EXPECT_FALSE(fs::exists(Staged("QeltUpgradePackages/packages")));
    EXPECT_EQ(sandbox::ReadFile(Staged("QeltUpgradeIndexdb.txz")), "index");
    EXPECT_EQ(sandbox::ReadFile(Staged("QeltUpgradeQelthdpackImg.txz")), "hdpack");
    EXPECT_FALSE(fs::exists(Staged("checksum.qelt")));
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress").substr(0, 5), "C:70:");
}

// Paths with a blank, a quote and a command substitution stay paths.
TEST_F(Staging, HostilePathsRunNothing)
{
    const std::string dir = "/volume1/a b'c$(touch X)";
    fs::create_directories(dir);
    std::snprintf(gszUpdaterDir, sizeof gszUpdaterDir, "%s", dir.c_str());
    ASSERT_EQ(chdir(dir.c_str()), 0);
    sandbox::WriteFile("/run/payload", Payload());
    ASSERT_EQ(sandbox::RunProgram({"/bin/sh", "-c", "xz -c /run/payload > hda1.tgz"}, {.cwd = dir})
                  .exitCode,
              0);
    sandbox::WriteFile(dir + "/indexdb.txz", "index");

    EXPECT_EQ(StageUpgradeArchives(&patch_, 1), 0);
    EXPECT_EQ(sandbox::ReadFile(Staged("QeltUpgrade.tar")), Payload());
    EXPECT_EQ(sandbox::ReadFile(Staged("QeltUpgradeIndexdb.txz")), "index");
    EXPECT_FALSE(fs::exists(dir + "/X"));
    EXPECT_FALSE(fs::exists("/volume1/X"));
    EXPECT_FALSE(fs::exists("X"));
}

TEST(RemoveUpgradeFiles, RemovesWhatWasStagedButTheList)
{
    std::snprintf(gszVolume, sizeof gszVolume, "%s", kVolume);
    for (const char *name : {"QeltUpgrade.tar", "QeltUpgrade.tar.gz", "QeltUpgradeIndexdb.txz",
                             "QeltUpgradeQelthdpackImg.txz", "checksum.qelt", "other"})
        sandbox::WriteFile(std::string(kVolume) + "/" + name, "x");
    sandbox::WriteFile(std::string(kVolume) + "/QeltUpgradePackages/a/b", "x");

    RemoveUpgradeFiles();
    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator(kVolume))
        left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"checksum.qelt", "other"}));
}

// The four sizes of the patch's record at the ends of the 64-bit range: they are summed
// exactly, and a sum that does not fit counts as too large, so the archive is moved.
struct SizeCase {
    const char *name;
    long long extract, package, indexdb, hdpack;
    bool decompressed;
    const char *logged;
};

void PrintTo(const SizeCase &c, std::ostream *os)
{
    *os << c.name;
}

class StagingSizes : public Staging, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(StagingSizes, DecideAsTheExactSum)
{
    const SizeCase &c = GetParam();
    WriteArchive(Payload());
    patch_.llExtractSize = c.extract;
    patch_.llPackageExtractSize = c.package;
    patch_.llIndexdbExtractSize = c.indexdb;
    patch_.llQelthdpackImgExtractSize = c.hdpack;

    EXPECT_EQ(StageUpgradeArchives(&patch_, 0), 0);
    EXPECT_EQ(fs::exists(Staged("QeltUpgrade.tar")), c.decompressed);
    EXPECT_EQ(fs::exists(Staged("QeltUpgrade.tar.gz")), !c.decompressed);
    if (*c.logged) {
        EXPECT_TRUE(Logged(c.logged)) << c.logged;
    }
}

constexpr long long kMax = LLONG_MAX, kMin = LLONG_MIN;

INSTANTIATE_TEST_SUITE_P(
    Extremes, StagingSizes,
    ::testing::Values(
        SizeCase{"LargestAlone", kMax, 0, 0, 0, false, "Require 9223372036854786047 KB"},
        SizeCase{"LargestPlusOne", kMax, 1, 0, 0, false, "Require 9223372036854786047 KB"},
        // Wrapped, these two would read as 100 KB and decompress.
        SizeCase{"TwoLargestWrapAround", kMax, kMax, 2, 100, false,
                 "Require 9223372036854786047 KB"},
        SizeCase{"TwoSmallestWrapAround", kMin, kMin, 100, 0, false,
                 "Require 9223372036854786047 KB"},
        SizeCase{"SmallestAlone", kMin, 0, 0, 0, false, "Bad parameters -9223372036854775808"},
        // Fits although a running sum from the left would not.
        SizeCase{"LargestLessAFewFits", kMax, 3, -5, 0, false, "Require 9223372036854786045 KB"},
        SizeCase{"OppositeEndsCancel", kMax, kMin, 301, 0, true, ""}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
