// Directory creation in temporary directories. The walk from "/", which a fault could turn on the
// machine's root, is in fs_mkdir_p_sandbox_test.cpp.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qelt.h"
#include "testkit.hpp"

namespace {

// Passing -1 leaves the owner or group unchanged and gives a new directory 0777 under the umask,
// as the tests below show.
constexpr uid_t kNoUid = static_cast<uid_t>(-1);
constexpr gid_t kNoGid = static_cast<gid_t>(-1);
constexpr mode_t kNoMode = static_cast<mode_t>(-1);

// A failed stat is recorded, and a zeroed struct is still returned so the caller's comparisons can
// run.
struct stat StatOf(const std::string &path)
{
    struct stat st = {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

bool IsDir(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs with a known umask and puts the test runner's back afterwards.
class FSMkdirP : public ::testing::Test {
  protected:
    // A fixed 022 makes the default mode predictable. Tests that change the umask rely on TearDown
    // to put the runner's value back.
    void SetUp() override { oldMask_ = ::umask(022); }
    void TearDown() override { ::umask(oldMask_); }
    // umask cannot be read without setting it, so it is set to 0 and put back at once.
    mode_t CurrentUmask()
    {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }
    std::string Path(const std::string &rel) const { return dir_.file(rel); }

    testkit::TempDir dir_;
    mode_t oldMask_ = 0;
};

TEST_F(FSMkdirP, MakesNestedDirectoriesAndPointsAtTheEnd)
{
    const std::string path = Path("a/b/c");
    char *end = nullptr;
    ASSERT_EQ(QELTFSMkdirP(path.c_str(), &end, 0, kNoUid, kNoGid, kNoMode), 0);
    EXPECT_TRUE(IsDir(Path("a/b/c")));
    // On success end points at the terminating NUL of the path.
    EXPECT_EQ(end, path.c_str() + path.size());
    // No mode given: 0777 under the process's umask (022).
    EXPECT_EQ(StatOf(Path("a")).st_mode & 07777, 0755u);
    EXPECT_EQ(StatOf(Path("a/b/c")).st_mode & 07777, 0755u);
}

TEST_F(FSMkdirP, ExistingDirectoryKeepsModeAndOwner)
{
    const std::string path = Path("keep");
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    const struct stat before = StatOf(path);
    char *end = nullptr;
    // Owner 4321 and mode 0777 are given, yet the existing directory keeps its 0700 mode and
    // owner. Only directories the call creates get them.
    ASSERT_EQ(QELTFSMkdirP(path.c_str(), &end, 0, 4321, 4321, 0777), 0);
    const struct stat after = StatOf(path);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(end, path.c_str() + path.size());
}

TEST_F(FSMkdirP, GivenModeIsExactAndUmaskComesBack)
{
    ::umask(077);
    ASSERT_EQ(QELTFSMkdirP(Path("m/n").c_str(), nullptr, 0, kNoUid, kNoGid, 0755), 0);
    EXPECT_EQ(StatOf(Path("m")).st_mode & 07777, 0755u);
    EXPECT_EQ(StatOf(Path("m/n")).st_mode & 07777, 0755u);
    EXPECT_EQ(CurrentUmask(), 077u);
}

TEST_F(FSMkdirP, MiddleComponentFileFailsNotDirectory)
{
    ASSERT_EQ(::mkdir(Path("a").c_str(), 0755), 0);
    testkit::WriteFile(Path("a/b"), "file");
    const std::string path = Path("a/b/c");
    char *end = nullptr;
    ::umask(077);
    errno = 0;
    // Without replace, a file in the middle of the path fails with ENOTDIR and is left untouched.
    EXPECT_EQ(QELTFSMkdirP(path.c_str(), &end, 0, kNoUid, kNoGid, 0700), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_NOT_DIRECTORY);
    EXPECT_STREQ(QLIBCErrorGetFile(), "fs_mkdir_p.cpp");
    ASSERT_NE(end, nullptr);
    // Path("a/b") is a prefix of path, so end sits on the slash between "b" and "c".
    EXPECT_EQ(end, path.c_str() + Path("a/b").size());
    EXPECT_EQ(*end, '/');
    EXPECT_EQ(testkit::ReadFile(Path("a/b")), "file");
    EXPECT_EQ(CurrentUmask(), 077u);
}

TEST_F(FSMkdirP, ReplaceUnlinksFileInTheWay)
{
    ASSERT_EQ(::mkdir(Path("a").c_str(), 0755), 0);
    testkit::WriteFile(Path("a/b"), "file");
    testkit::WriteFile(Path("a/c"), "last");
    // The 1 asks for replace: the file "a/b" in the middle is unlinked, and so is "a/c" as the
    // last component.
    ASSERT_EQ(QELTFSMkdirP(Path("a/b/c").c_str(), nullptr, 1, kNoUid, kNoGid, kNoMode), 0);
    EXPECT_TRUE(IsDir(Path("a/b/c")));
    ASSERT_EQ(QELTFSMkdirP(Path("a/c").c_str(), nullptr, 1, kNoUid, kNoGid, kNoMode), 0);
    EXPECT_TRUE(IsDir(Path("a/c")));
}

TEST_F(FSMkdirP, LastComponentFileFailsExists)
{
    testkit::WriteFile(Path("f"), "x");
    const std::string path = Path("f");
    char *end = nullptr;
    errno = 0;
    // Without replace, a file as the last component fails with EEXIST, and end reaches the end of
    // the path.
    EXPECT_EQ(QELTFSMkdirP(path.c_str(), &end, 0, kNoUid, kNoGid, 0755), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_EXISTS);
    EXPECT_EQ(end, path.c_str() + path.size());
    // Also when the path ends in "/": the file is the last component.
    const std::string slashed = path + "/";
    errno = 0;
    EXPECT_EQ(QELTFSMkdirP(slashed.c_str(), &end, 0, kNoUid, kNoGid, kNoMode), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_EXISTS);
    // With the trailing slash, end stops at that slash, path.size() characters in.
    EXPECT_EQ(end, slashed.c_str() + path.size());
}

TEST_F(FSMkdirP, TrailingAndDoubledSlashes)
{
    const std::string trailing = Path("x/y/");
    char *end = nullptr;
    ASSERT_EQ(QELTFSMkdirP(trailing.c_str(), &end, 0, kNoUid, kNoGid, kNoMode), 0);
    EXPECT_TRUE(IsDir(Path("x/y")));
    // A trailing slash: end stops on it, one before the NUL.
    EXPECT_EQ(end, trailing.c_str() + trailing.size() - 1);

    const std::string doubled = Path("p//q");
    ASSERT_EQ(QELTFSMkdirP(doubled.c_str(), &end, 0, kNoUid, kNoGid, kNoMode), 0);
    EXPECT_TRUE(IsDir(Path("p/q")));
    // The doubled slash is passed over as an empty component, and end reaches the NUL.
    EXPECT_EQ(end, doubled.c_str() + doubled.size());
}

TEST_F(FSMkdirP, MissingOrEmptyPathIsBadParameters)
{
    char marker = 0;
    char *end = &marker;
    // Presetting a sentinel error proves the call overwrites it with QLIB_ERR_BAD_PARAMETERS.
    QLIBCErrorSet(0x7700, "sentinel", 1);
    EXPECT_EQ(QELTFSMkdirP(nullptr, &end, 0, kNoUid, kNoGid, kNoMode), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    QLIBCErrorSet(0x7700, "sentinel", 1);
    EXPECT_EQ(QELTFSMkdirP("", &end, 0, kNoUid, kNoGid, 0755), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    // On bad parameters end is never written, and the umask is left at 022.
    EXPECT_EQ(end, &marker);
    EXPECT_EQ(CurrentUmask(), 022u);
}

TEST_F(FSMkdirP, OverlongComponentFailsAndRestoresUmask)
{
    // A 300-character component is longer than common Linux filesystems allow for a name, so mkdir
    // fails there with ENAMETOOLONG.
    const std::string path = Path("ok/" + std::string(300, 'n') + "/z");
    char *end = nullptr;
    ::umask(077);
    errno = 0;
    EXPECT_EQ(QELTFSMkdirP(path.c_str(), &end, 0, kNoUid, kNoGid, 0750), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_MKDIR_FAILED);
    // The path ends in "/z", so size() - 2 is the slash right after the component that was too
    // long.
    EXPECT_EQ(end, path.c_str() + path.size() - 2);
    EXPECT_TRUE(IsDir(Path("ok"))); // made before the failure, and kept
    EXPECT_EQ(CurrentUmask(), 077u);
}

TEST_F(FSMkdirP, GivenOwnerGoesToCreatedDirectoriesOnly)
{
    // Giving a directory to another user needs root, so the test skips otherwise.
    if (::geteuid() != 0)
        GTEST_SKIP() << "chown to another user needs root";
    ASSERT_EQ(::mkdir(Path("old").c_str(), 0755), 0);
    const struct stat parent = StatOf(Path("old"));
    ASSERT_EQ(QELTFSMkdirP(Path("old/new/newer").c_str(), nullptr, 0, 1234, kNoGid, kNoMode), 0);
    for (const char *made : {"old/new", "old/new/newer"}) {
        const struct stat st = StatOf(Path(made));
        EXPECT_EQ(st.st_uid, 1234u) << made;
        // No group was given, so the created directories keep the effective group.
        EXPECT_EQ(st.st_gid, ::getegid()) << made;
    }
    EXPECT_EQ(StatOf(Path("old")).st_uid, parent.st_uid);

    // Only a group is given here: the uid stays the effective user and the gid becomes 4321.
    ASSERT_EQ(QELTFSMkdirP(Path("g/h").c_str(), nullptr, 0, kNoUid, 4321, kNoMode), 0);
    EXPECT_EQ(StatOf(Path("g/h")).st_uid, ::geteuid());
    EXPECT_EQ(StatOf(Path("g/h")).st_gid, 4321u);
}

// An immutable parent refuses new entries even to root.
TEST_F(FSMkdirP, ImmutableParentFailsWithMkdirsErrno)
{
    const std::string parent = Path("frozen");
    ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    // Setting the flag can fail on filesystems without inode flags or without privilege, and then
    // the test skips.
    bool frozen = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (frozen) {
        flags |= FS_IMMUTABLE_FL;
        frozen = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (!frozen) {
        ::close(fd);
        GTEST_SKIP() << "cannot make a directory immutable here";
    }
    const std::string path = parent + "/child/grandchild";
    char *end = nullptr;
    errno = 0;
    const int rc = QELTFSMkdirP(path.c_str(), &end, 0, kNoUid, kNoGid, 0700);
    // errno is saved before the ioctl and close below, which could change it.
    const int err = errno;
    // The immutable flag is cleared so the temporary directory can be removed.
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EPERM);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_MKDIR_FAILED);
    // end points at the slash after "child", the first component the immutable parent refused.
    EXPECT_EQ(end, path.c_str() + (parent + "/child").size());
    EXPECT_EQ(CurrentUmask(), 022u);
}

} // namespace
