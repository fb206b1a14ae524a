// Real mounts, read back through the live mount table: run inside the appliance sandbox, whose
// private mount namespace keeps every mount made here away from the machine.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "qelt.h"
#include "sandbox.hpp"
#include "testkit.hpp"

namespace {

// A mount made by the test, undone on scope exit.
class TestMount {
  public:
    // The target directory is created first, because mount needs one that exists. A failed mount
    // is kept as ok_ false together with its errno rather than failing here, so the test decides
    // through Made().
    TestMount(const std::string &source, const std::string &target, const char *type,
              unsigned long flags, const char *options = nullptr)
        : target_(target)
    {
        std::filesystem::create_directories(target);
        ok_ = ::mount(source.c_str(), target.c_str(), type, flags, options) == 0;
        // errno is read at once, before anything else can overwrite it. It is shown only when ok_
        // is false.
        err_ = errno;
    }
    ~TestMount()
    {
        // Only a mount this object made is undone, and the result of umount2 is not checked.
        if (ok_)
            ::umount2(target_.c_str(), 0);
    }
    // Copies are refused because two owners would unmount the same target twice.
    TestMount(const TestMount &) = delete;
    TestMount &operator=(const TestMount &) = delete;
    ::testing::AssertionResult Made() const
    {
        // Made is an assertion result, so ASSERT_TRUE prints the mount point and the reason the
        // mount failed.
        if (ok_)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "mount " << target_ << ": " << std::strerror(err_);
    }

  private:
    std::string target_;
    bool ok_ = false;
    int err_ = 0;
};

// A failing statfs records a failure through EXPECT but still returns, with every field zero.
struct statfs StatFs(const std::string &path)
{
    struct statfs st = {};
    EXPECT_EQ(::statfs(path.c_str(), &st), 0) << path;
    return st;
}

// The record of one mount point, or nullptr; its count goes to *pCount.
std::unique_ptr<FS_INFO, void (*)(FS_INFO *)> Get(const std::string &mountPoint, int *pCount)
{
    // pInfo starts null, so if the call stores nothing the unique_ptr stays empty and calls no
    // deleter.
    FS_INFO *pInfo = nullptr;
    *pCount = FSInfoGet(mountPoint.c_str(), &pInfo);
    return {pInfo, FSInfoFree};
}

// The numbers of a record agree with statfs on a file system nobody else writes to.
void ExpectNumbersOf(const FS_INFO &info, const std::string &path)
{
    // This holds only where nothing else writes, because statfs is read again after the record was
    // made. Free size is checked against f_bavail, not f_bfree.
    const struct statfs st = StatFs(path);
    const auto bsize = static_cast<unsigned long long>(st.f_bsize);
    EXPECT_EQ(info.ullFreeSize, bsize * st.f_bavail);
    EXPECT_EQ(info.ullTotalSize, bsize * st.f_blocks);
    EXPECT_EQ(info.ullFreeInodes, st.f_ffree);
    EXPECT_EQ(info.ullTotalInodes, st.f_files);
}

// What was logged after the first `from` lines, as (level, message), each source line number
// written as "N".
std::vector<std::pair<int, std::string>> Logged(size_t from)
{
    // The whole sandbox log is read on each call. Skipping the first from lines leaves only what
    // the test caused, and RewritePrefix turns source line numbers into N.
    const std::vector<sandbox::SyslogLine> lines = sandbox::Syslog();
    std::vector<std::pair<int, std::string>> out;
    for (size_t i = from; i < lines.size(); ++i)
        out.emplace_back(lines[i].level(),
                         sandbox::RewritePrefix(lines[i].message, sandbox::Prefix::Numbered));
    return out;
}

using Log = std::vector<std::pair<int, std::string>>;

class FsInfoSandbox : public ::testing::Test {
  protected:
    // Every test here mounts file systems, so each one needs the sandbox and its private mount
    // namespace.
    void SetUp() override { SANDBOX_REQUIRED(); }
    std::string Dir(const std::string &name) const { return dir_.file(name); }
    testkit::TempDir dir_;
};

TEST_F(FsInfoSandbox, Tmpfs)
{
    const std::string point = Dir("tmpfs");
    // With size=1m and nr_inodes=100 the totals are known in advance: 1024 * 1024 bytes and 100
    // inodes, as checked below.
    TestMount m("qelt-scratch", point, "tmpfs", 0, "size=1m,nr_inodes=100");
    ASSERT_TRUE(m.Made());
    int count = 0;
    auto info = Get(point, &count);
    EXPECT_EQ(count, 1);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::string(info->szMountPath), point);
    EXPECT_STREQ(info->szDevice, "qelt-scratch");
    // A tmpfs mount is expected to carry the FS_TYPE_EXT3 code.
    EXPECT_EQ(info->fsType, FS_TYPE_EXT3);
    // fsAccess is 1 for a read-write mount and 2 for a read-only one, as ReadOnlyMount shows.
    EXPECT_EQ(info->fsAccess, 1);
    EXPECT_EQ(info->ullTotalSize, 1024u * 1024u);
    EXPECT_EQ(info->ullTotalInodes, 100u);
    ExpectNumbersOf(*info, point);
}

TEST_F(FsInfoSandbox, ReadOnlyMount)
{
    const std::string point = Dir("ro");
    // MS_RDONLY makes the live table list this mount with the ro option, which gives fsAccess 2.
    TestMount m("qelt-ro", point, "tmpfs", MS_RDONLY, "size=64k");
    ASSERT_TRUE(m.Made());
    int count = 0;
    auto info = Get(point, &count);
    EXPECT_EQ(count, 1);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->fsAccess, 2);
}

TEST_F(FsInfoSandbox, NotAMountPoint)
{
    const std::string plain = Dir("plain");
    std::filesystem::create_directories(plain);
    // pInfo is a non-null marker that points at itself, so the test can see the call overwrite it
    // with nullptr when nothing is mounted here.
    FS_INFO *pInfo = reinterpret_cast<FS_INFO *>(&pInfo);
    EXPECT_EQ(FSInfoGet(plain.c_str(), &pInfo), 0);
    EXPECT_EQ(pInfo, nullptr);
}

TEST_F(FsInfoSandbox, ProcIsNotDescribed)
{
    int count = -1;
    // /proc is in the live table, but its type has no code, so no record is made and the count is
    // 0.
    auto info = Get("/proc", &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(info, nullptr);
}

TEST_F(FsInfoSandbox, MountedTwiceDescribesTheTop)
{
    const std::string point = Dir("twice");
    TestMount lower("qelt-lower", point, "tmpfs", 0, "size=64k");
    ASSERT_TRUE(lower.Made());
    // The second mount on the same point hides the first, and the live table lists both, the lower
    // one first.
    TestMount upper("qelt-upper", point, "tmpfs", MS_RDONLY, "size=128k");
    ASSERT_TRUE(upper.Made());

    int count = 0;
    auto info = Get(point, &count);
    EXPECT_EQ(count, 2); // both entries were described
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->szDevice, "qelt-upper");
    EXPECT_EQ(info->fsAccess, 2);
    // The size 128k belongs to the upper mount, which shows that the record comes from the later
    // table entry.
    EXPECT_EQ(info->ullTotalSize, 128u * 1024u);

    // One slot per list item, whatever the count.
    STR_LIST *pList = QLIBCListAlloc(0);
    ASSERT_GE(QLIBCListAppend(&pList, point.c_str()), 0);
    ASSERT_GE(QLIBCListAppend(&pList, "/proc"), 0);
    FS_INFO **rgp = nullptr;
    // The return value counts entries across all items, two for point and none for /proc, while
    // the array holds one slot per item.
    EXPECT_EQ(FSInfoGetAll(pList, &rgp), 2);
    ASSERT_NE(rgp, nullptr);
    ASSERT_NE(rgp[0], nullptr);
    EXPECT_STREQ(rgp[0]->szDevice, "qelt-upper");
    EXPECT_EQ(rgp[1], nullptr);
    // The caller owns each record, the array and the list, and releases each with its own call.
    FSInfoFree(rgp[0]);
    std::free(rgp);
    QLIBCListFree(pList);
}

TEST_F(FsInfoSandbox, MountPointWithBlank)
{
    // The live table writes the blank in this path escaped, so the point matches only once that
    // escape is decoded.
    const std::string point = Dir("with blank");
    TestMount m("qelt-blank", point, "tmpfs", 0, "size=64k");
    ASSERT_TRUE(m.Made());
    int count = 0;
    auto info = Get(point, &count);
    EXPECT_EQ(count, 1);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->szDevice, "qelt-blank");
}

TEST_F(FsInfoSandbox, HiddenMountPointFailsStatfsAndGoesOn)
{
    // A mount below another mount is still in the table, but its path now leads nowhere.
    const std::string outer = Dir("outer");
    // The inner mount must come first. If it were mounted after cover, it would sit on the cover
    // tmpfs and stay reachable.
    TestMount inner("qelt-inner", outer + "/inner", "tmpfs", 0, "size=64k");
    ASSERT_TRUE(inner.Made());
    TestMount cover("qelt-cover", outer, "tmpfs", 0, "size=64k");
    ASSERT_TRUE(cover.Made());

    // Log lines already present are skipped, so only the messages from the calls below are
    // compared.
    const size_t seen = sandbox::Syslog().size();
    STR_LIST *pList = QLIBCListAlloc(0);
    ASSERT_GE(QLIBCListAppend(&pList, (outer + "/inner").c_str()), 0);
    ASSERT_GE(QLIBCListAppend(&pList, outer.c_str()), 0);
    FS_INFO **rgp = nullptr;
    // The hidden entry fails statfs and counts nothing, but the call goes on to describe outer,
    // for a total of 1.
    EXPECT_EQ(FSInfoGetAll(pList, &rgp), 1);
    ASSERT_NE(rgp, nullptr);
    EXPECT_EQ(rgp[0], nullptr);
    ASSERT_NE(rgp[1], nullptr);
    EXPECT_STREQ(rgp[1]->szDevice, "qelt-cover");
    FSInfoFree(rgp[1]);
    std::free(rgp);
    QLIBCListFree(pList);
    EXPECT_EQ(Logged(seen),
              (Log{{LOG_ERR, "fs_info_get.cpp:N Failed to statfs " + outer + "/inner"}}));
}

TEST_F(FsInfoSandbox, ArgumentMessages)
{
    const size_t seen = sandbox::Syslog().size();
    // rgp is a marker pointing at itself, to show that the failing call stores nullptr rather than
    // leaving it as it was.
    FS_INFO **rgp = reinterpret_cast<FS_INFO **>(&rgp);
    EXPECT_EQ(FSInfoGetAll(nullptr, &rgp), -1);
    EXPECT_EQ(rgp, nullptr);
    FS_INFO *pInfo = nullptr;
    EXPECT_EQ(FSInfoGet(nullptr, &pInfo), -1);
    EXPECT_EQ(FSInfoGet("/", nullptr), -1);
    EXPECT_EQ(QELTFSGetFsAvailSize(nullptr), 0u);
    // There is one message per failing call, in call order. The avail-size call uses its own
    // prefix format, with the line number in parentheses.
    EXPECT_EQ(Logged(seen), (Log{{LOG_ERR, "fs_info_get.cpp:N null input found in FSInfoGetAll()"},
                                 {LOG_ERR, "fs_info_get.cpp:N bad parameter"},
                                 {LOG_ERR, "fs_info_get.cpp:N bad parameter"},
                                 {LOG_ERR, "fs_get_fs_avail_size.cpp(N)bad parameter"}}));
}

TEST_F(FsInfoSandbox, EmptyListGivesFreeableArray)
{
    STR_LIST *pList = QLIBCListAlloc(0);
    FS_INFO **rgp = nullptr;
    // An empty list gives 0 and still allocates an array, which the caller must free.
    EXPECT_EQ(FSInfoGetAll(pList, &rgp), 0);
    EXPECT_NE(rgp, nullptr);
    std::free(rgp);
    QLIBCListFree(pList);
}

TEST_F(FsInfoSandbox, AvailSizeOfFullFileSystemIsZero)
{
    const std::string point = Dir("small");
    // A 64k tmpfs keeps the fill below short.
    TestMount m("qelt-small", point, "tmpfs", 0, "size=64k");
    ASSERT_TRUE(m.Made());
    const struct statfs before = StatFs(point);
    EXPECT_EQ(QELTFSGetFsAvailSize(point.c_str()),
              static_cast<unsigned long long>(before.f_bsize) * before.f_bavail);
    EXPECT_GT(QELTFSGetFsAvailSize(point.c_str()), 0u);

    {
        // The stream sits in its own block, so it is flushed and closed before the next size
        // check.
        std::ofstream fill(point + "/fill", std::ios::binary);
        const std::string block(4096, 'x');
        // The loop writes 4096-byte blocks until the stream fails, which happens once the file
        // system is full.
        while (fill.write(block.data(), block.size()))
            ;
    }
    EXPECT_EQ(QELTFSGetFsAvailSize(point.c_str()), 0u);
    // Any path inside the file system answers, not only the mount point, because statfs accepts
    // any path.
    EXPECT_EQ(QELTFSGetFsAvailSize((point + "/fill").c_str()), 0u);
}

// Images on loop devices: ext2 reads as code 1 and ext4 as code 2, and free space is what an
// unprivileged user may still write (the reserved blocks are not counted).
struct ImageCase {
    const char *name;
    const char *device; // the block device the image appears as
    // This is the FS_TYPE code expected in the record.
    int type;
};

// PrintTo lets gtest print a case by its name instead of its bytes.
void PrintTo(const ImageCase &c, std::ostream *os)
{
    *os << c.name;
}

class FsInfoImage : public ::testing::TestWithParam<ImageCase> {
  protected:
    void SetUp() override { SANDBOX_REQUIRED(); }
    testkit::TempDir dir_;
};

TEST_P(FsInfoImage, DescribesLoopMount)
{
    const ImageCase &c = GetParam();
    // The image is 8 << 20 bytes, that is 8 MiB, and blank.
    const std::string image = sandbox::MakeBlankImage(8 << 20);
    // -F lets mkfs work on a regular file, and -q keeps it quiet. Its stderr is shown if it fails.
    const sandbox::RunResult mkfs =
        sandbox::RunProgram({"/usr/sbin/mkfs." + std::string(c.name), "-q", "-F", image});
    ASSERT_EQ(mkfs.exitCode, 0) << mkfs.err;
    sandbox::BlockDevice device(c.device, image);
    const std::string point = dir_.file("mnt");
    // The mount source is the device path, so the record's szDevice must name that same path.
    TestMount m(device.path(), point, c.name, 0);
    ASSERT_TRUE(m.Made());

    int count = 0;
    auto info = Get(point, &count);
    EXPECT_EQ(count, 1);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::string(info->szDevice), device.path());
    EXPECT_EQ(info->fsType, c.type);
    EXPECT_EQ(info->fsAccess, 1);
    ExpectNumbersOf(*info, point);
    const struct statfs st = StatFs(point);
    // Without reserved blocks, f_bavail and f_bfree would agree, and the check below could not
    // tell which one the library uses.
    EXPECT_LT(st.f_bavail, st.f_bfree) << "the image should reserve blocks for root";
    EXPECT_EQ(QELTFSGetFsAvailSize(point.c_str()),
              static_cast<unsigned long long>(st.f_bsize) * st.f_bavail);
}

// ext2 is expected to share the FS_TYPE_EXT3 code. Each case is named after its file system.
INSTANTIATE_TEST_SUITE_P(Images, FsInfoImage,
                         ::testing::Values(ImageCase{"ext2", "sdq1", FS_TYPE_EXT3},
                                           ImageCase{"ext4", "sdr1", FS_TYPE_EXT4}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
