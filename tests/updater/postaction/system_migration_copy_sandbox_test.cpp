// The System Migration copy onto a real ext2 root partition at /tmpRoot: what lands there, the
// collected checksum lines, and how a failure counts on single- and dual-head systems.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

#include "checksum_list_fixture.hpp"
#include "sandbox.hpp"
#include "updater.h"

namespace {

namespace fs = std::filesystem;
constexpr const char kPatch[] = "/volume1/upd@te";

struct PatchFile {
    std::string name, contents;
    bool listed = true;
};

// The patch directory (the working directory while the copy runs) with its checksum list; the
// archives stand there too, as in a real patch, and are never copied.
void MakePatch(const std::vector<PatchFile> &files)
{
    fs::create_directories(kPatch);
    sandbox::ChecksumListFixture lines(kPatch);
    std::string list;
    for (const auto &f : files) {
        sandbox::WriteFile(std::string(kPatch) + "/" + f.name, f.contents);
        if (f.listed)
            list += lines.LineFor(f.name, f.contents).Text() + "\n";
    }
    sandbox::WriteFile(std::string(kPatch) + "/hda1.tgz", "archive");
    list += lines.LineFor("hda1.tgz", "archive").Text() + "\n";
    sandbox::WriteFile(std::string(kPatch) + "/checksum.qelt", list);
    ASSERT_EQ(chdir(kPatch), 0);
}

bool Logged(const std::string &text)
{
    return sandbox::SyslogHas(text);
}

// The root partition, mounted again to look at what the copy left there.
class RootLook {
  public:
    RootLook()
    {
        fs::create_directories(dir_);
        mounted_ = mount("/dev/sda1", dir_.c_str(), "ext2", 0, nullptr) == 0;
    }
    ~RootLook()
    {
        if (mounted_)
            umount(dir_.c_str());
    }
    std::string path(const std::string &name) const { return dir_ + "/.qelt/patch/" + name; }
    bool mounted() const { return mounted_; }

  private:
    std::string dir_ = "/run/rootlook";
    bool mounted_ = false;
};

bool RootPartitionMounted()
{
    std::string mounts = sandbox::ReadFile("/proc/mounts");
    return mounts.find(" /tmpRoot ") != std::string::npos;
}

const std::vector<PatchFile> kGoodPatch = {
    {"zImage", std::string(5000, 'k')},    {"rd.bin", "ramdisk image"},
    {"updater", "updater program"},        {"updater_manutil", "manutil program"},
    {"VERSION", "buildnumber=\"9000\"\n"},
};

TEST(SystemMigrationCopy, CopiesTheFilesAndTheirLinesAndTheCopyVerifies)
{
    sandbox::BlockDevice root("sda1", sandbox::MakeExt2Image({{"etc/keep", "old system"}}));
    MakePatch(kGoodPatch);
    sandbox::WriteFile("/tmpRoot/.qelt/patch-leftover-marker", ""); // a stray on the mount point

    EXPECT_EQ(SystemMigrationCopy(), 0);
    EXPECT_FALSE(RootPartitionMounted());
    EXPECT_TRUE(Logged("successfully backup image for System Migration in path "
                       "(/tmpRoot/.qelt/patch)."));

    RootLook look;
    ASSERT_TRUE(look.mounted());
    for (const auto &f : kGoodPatch)
        EXPECT_EQ(sandbox::ReadFile(look.path(f.name)), f.contents) << f.name;
    EXPECT_FALSE(fs::exists(look.path("hda1.tgz")));
    // Every pattern's lines, in list order per name: "updater" also collects updater_manutil's.
    std::string list = sandbox::ReadFile(look.path("checksum.qelt"));
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 6) << list;
    EXPECT_EQ(list.find("hda1.tgz"), std::string::npos);
    // What -a checks: the copy against its own list.
    EXPECT_EQ(QLIBCChecksumVerifyDir(look.path("").c_str()), 0);
}

TEST(SystemMigrationCopy, ReplacesAnEarlierCopyWhole)
{
    sandbox::BlockDevice root("sda1",
                              sandbox::MakeExt2Image({{".qelt/patch/stale", "from before"}}));
    MakePatch(kGoodPatch);
    ASSERT_EQ(SystemMigrationCopy(), 0);
    RootLook look;
    EXPECT_FALSE(fs::exists(look.path("stale")));
}

struct FailureCase {
    const char *name;
    bool dualHead;
    int expected;
};

class SystemMigrationFailure : public ::testing::TestWithParam<FailureCase> {};

// A listed file without a line in the patch's list: logged and the road goes on, except on a
// dual-head system, where the update ends with 61.
TEST_P(SystemMigrationFailure, FileWithoutChecksumLine)
{
    sandbox::WriteFile(GetParam().dualHead ? "/tmp/.dualhead" : "/tmp/.not.dualhead", "");
    sandbox::BlockDevice root("sda1", sandbox::MakeExt2Image({}));
    MakePatch({{"zImage", "kernel"}, {"vendor", "unlisted", false}});

    EXPECT_EQ(SystemMigrationCopy(), GetParam().expected);
    EXPECT_TRUE(Logged("failed to get checksum, file(vendor), Error[1]"));
    EXPECT_TRUE(Logged("fail to back up image to /tmpRoot/.qelt/patch"));
    EXPECT_EQ(Logged("Failed to backup image"), GetParam().dualHead);
    EXPECT_FALSE(RootPartitionMounted());
}

TEST_P(SystemMigrationFailure, RootPartitionNotMountable)
{
    sandbox::WriteFile(GetParam().dualHead ? "/tmp/.dualhead" : "/tmp/.not.dualhead", "");
    MakePatch(kGoodPatch); // no /dev/sda1 at all
    EXPECT_EQ(SystemMigrationCopy(), GetParam().expected);
    EXPECT_TRUE(Logged("fail to mount root partition at /tmpRoot"));
}

INSTANTIATE_TEST_SUITE_P(Heads, SystemMigrationFailure,
                         ::testing::Values(FailureCase{"SingleHead", false, -1},
                                           FailureCase{"DualHead", true, 61}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SystemMigrationCopy, PatchWithoutSystemFilesFails)
{
    sandbox::WriteFile("/tmp/.not.dualhead", "");
    sandbox::BlockDevice root("sda1", sandbox::MakeExt2Image({}));
    MakePatch({});
    EXPECT_EQ(SystemMigrationCopy(), -1);
    EXPECT_TRUE(Logged("failed to update recover patch checksum"));
}

// Names are patterns and copy operands, never shell text or options.
TEST(SystemMigrationCopy, HostileNamesRunNothing)
{
    sandbox::BlockDevice root("sda1", sandbox::MakeExt2Image({}));
    const std::vector<PatchFile> files = {
        {"-rf $(touch X);touch Y", "dash and shell"},
        {"it's a name", "quote and blank"},
    };
    MakePatch(files);
    EXPECT_EQ(SystemMigrationCopy(), 0);
    EXPECT_FALSE(fs::exists(std::string(kPatch) + "/X"));
    EXPECT_FALSE(fs::exists(std::string(kPatch) + "/Y"));
    EXPECT_FALSE(fs::exists("/X"));
    RootLook look;
    for (const auto &f : files)
        EXPECT_EQ(sandbox::ReadFile(look.path(f.name)), f.contents) << f.name;
}

// Whatever stands at the fixed scratch name is replaced, never written through.
TEST(SystemMigrationCopy, PlantedLinkAtTheScratchListIsNotFollowed)
{
    sandbox::WriteFile("/etc/secret", "keep");
    ASSERT_EQ(symlink("/etc/secret", "/tmp/checksum.qelt.recover"), 0);
    sandbox::BlockDevice root("sda1", sandbox::MakeExt2Image({}));
    MakePatch(kGoodPatch);
    EXPECT_EQ(SystemMigrationCopy(), 0);
    EXPECT_EQ(sandbox::ReadFile("/etc/secret"), "keep");
}

} // namespace
