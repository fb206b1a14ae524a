// The System Migration copy onto a real ext2 root partition at /tmpRoot: what lands there, the
// collected checksum lines, and how a failure counts on single- and dual-head systems.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "checksum_list_fixture.hpp"
#include "child.hpp"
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

// zImage, listed as a regular file, is a FIFO by the time it is copied: the rm that clears an
// earlier copy, which runs between the listing and the copies, swaps it first. With nobody at
// its other end cp would wait to open it, with a silent writer wait to read it: the copy fails at
// once instead, as a file it could not copy, zImage is not copied, nothing copied is cut short,
// and the collected list never reaches the root partition.
void ExpectAFifoFailsTheCopy(const FailureCase &c, bool silentWriter)
{
    sandbox::WriteFile(c.dualHead ? "/tmp/.dualhead" : "/tmp/.not.dualhead", "");
    sandbox::BlockDevice root("sda1", sandbox::MakeExt2Image({}));
    MakePatch(kGoodPatch);
    const std::string listed = std::string(kPatch) + "/zImage";
    ASSERT_EQ(mkfifo("/volume1/fifo", 0600), 0);
    int writer = silentWriter ? open("/volume1/fifo", O_RDWR | O_CLOEXEC) : -1;
    ASSERT_EQ(writer < 0, !silentWriter);
    fs::copy_file("/bin/rm", "/run/rm.real");
    sandbox::WriteFile("/run/rm-swapping",
                       "#!/bin/sh\n[ -p /volume1/fifo ] && /bin/mv -f /volume1/fifo '" + listed +
                           "'\nexec /run/rm.real \"$@\"\n",
                       0755);
    ASSERT_EQ(mount("/run/rm-swapping", "/bin/rm", nullptr, MS_BIND, nullptr), 0);
    // A copy that waits on the FIFO fails the case rather than hanging the suite.
    const std::string answer =
        testkit::InChildWithin(8, [] { return std::to_string(SystemMigrationCopy()); });
    umount2("/bin/rm", 0);
    if (writer >= 0)
        close(writer);

    EXPECT_EQ(answer, std::to_string(c.expected));
    struct stat st;
    EXPECT_TRUE(lstat(listed.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "not swapped";
    EXPECT_TRUE(Logged("fail to backup image files. file(zImage), to path(/tmpRoot/.qelt/patch)"));
    EXPECT_TRUE(Logged("fail to back up image to /tmpRoot/.qelt/patch"));
    EXPECT_EQ(Logged("Failed to backup image"), c.dualHead);
    EXPECT_FALSE(RootPartitionMounted());
    RootLook look;
    ASSERT_TRUE(look.mounted());
    EXPECT_FALSE(fs::exists(look.path("zImage")));
    EXPECT_FALSE(fs::exists(look.path("checksum.qelt")));
    for (const auto &f : kGoodPatch) {
        if (f.name != "zImage" && fs::exists(look.path(f.name))) {
            EXPECT_EQ(sandbox::ReadFile(look.path(f.name)), f.contents) << f.name;
        }
    }
}

TEST_P(SystemMigrationFailure, ListedFileSwappedForAFifo)
{
    ExpectAFifoFailsTheCopy(GetParam(), false);
}

TEST_P(SystemMigrationFailure, ListedFileSwappedForAFifoWithASilentWriter)
{
    ExpectAFifoFailsTheCopy(GetParam(), true);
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
