// Directory creation from the root, under a read-only mount, and its messages, inside the
// appliance sandbox: a walk that changed what it passes would change the machine's root here.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "qelt.h"
#include "sandbox.hpp"
#include "testkit.hpp"

namespace {

// Skips outside the sandbox and provides a temporary directory. This fixture leaves the umask
// alone, so tests that depend on it set it themselves.
class MkdirPSandbox : public ::testing::Test {
  protected:
    void SetUp() override { SANDBOX_REQUIRED(); }
    testkit::TempDir dir_;
};

bool IsDir(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs with a known umask and puts the test runner's back afterwards.
class FSMkdirP : public ::testing::Test {
  protected:
    void SetUp() override
    {
        SANDBOX_REQUIRED();
        oldMask_ = ::umask(022);
    }
    void TearDown() override { ::umask(oldMask_); }
    std::string Path(const std::string &rel) const { return dir_.file(rel); }

    testkit::TempDir dir_;
    mode_t oldMask_ = 022;
};

// Each -1 value means no owner, group or mode was given. The first call walks only "/", and the
// second a relative path.
TEST_F(FSMkdirP, RootAndRelativePaths)
{
    constexpr uid_t kNoUid = static_cast<uid_t>(-1);
    constexpr gid_t kNoGid = static_cast<gid_t>(-1);
    constexpr mode_t kNoMode = static_cast<mode_t>(-1);
    struct stat before;
    ASSERT_EQ(::stat("/", &before), 0);
    char *end = nullptr;
    const char *root = "/";
    ASSERT_EQ(QELTFSMkdirP(root, &end, 0, kNoUid, kNoGid, kNoMode), 0);
    // For "/" the returned end is one past the slash, which is the string's terminating NUL.
    EXPECT_EQ(end, root + 1);
    // The root exists: it is passed, never made, chowned or chmodded.
    struct stat after;
    ASSERT_EQ(::stat("/", &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);

    const std::string cwd = dir_.path().string();
    char saved[4096];
    ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
    // The relative path resolves against the current directory, so the call runs inside the
    // temporary directory. The old directory is restored before any expectation is checked.
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    const int rc = QELTFSMkdirP("r/s", nullptr, 0, kNoUid, kNoGid, kNoMode);
    ASSERT_EQ(::chdir(saved), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(IsDir(Path("r/s")));
}

TEST_F(MkdirPSandbox, ReadOnlyParent)
{
    const std::string ro = dir_.file("ro");
    std::filesystem::create_directories(ro);
    // A read-only tmpfs over ro makes every mkdir beneath it fail with EROFS.
    ASSERT_EQ(::mount("qelt-test", ro.c_str(), "tmpfs", MS_RDONLY, "size=64k"), 0);
    const std::string path = ro + "/new/deeper";
    char *end = nullptr;
    // Setting 022 here and reading it back after the call shows the umask is restored even when
    // the walk fails.
    const mode_t mask = ::umask(022);
    // errno is cleared before the call and copied straight after it, so later gtest calls cannot
    // change the value checked.
    errno = 0;
    const int rc =
        QELTFSMkdirP(path.c_str(), &end, 0, static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0700);
    const int err = errno;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EROFS);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_MKDIR_FAILED);
    // ro + "/new" adds four characters, so end points at the slash before "deeper": the end of the
    // first component that could not be made.
    EXPECT_EQ(end, path.c_str() + ro.size() + 4);
    EXPECT_EQ(::umask(mask), 022u);

    // Existing directories need no write: the mount point itself succeeds.
    EXPECT_EQ(
        QELTFSMkdirP(ro.c_str(), nullptr, 0, static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0700),
        0);
    ::umount2(ro.c_str(), 0);
}

// Checks that only the two argument checks write to syslog; the file-in-the-way failure and the
// success write nothing.
TEST_F(MkdirPSandbox, LogsOnlyTheArgumentCheck)
{
    const uid_t noUid = static_cast<uid_t>(-1);
    const gid_t noGid = static_cast<gid_t>(-1);
    // Lines already in the log are skipped, so only this test's messages are compared.
    const size_t seen = sandbox::Syslog().size();
    EXPECT_EQ(QELTFSMkdirP(nullptr, nullptr, 0, noUid, noGid, 0755), -1);
    EXPECT_EQ(QELTFSMkdirP("", nullptr, 0, noUid, noGid, 0755), -1);
    // Failures of the walk are for the caller to log.
    const std::string file = dir_.file("file");
    sandbox::WriteFile(file, "x");
    EXPECT_EQ(QELTFSMkdirP((file + "/sub").c_str(), nullptr, 0, noUid, noGid, 0755), -1);
    EXPECT_EQ(QELTFSMkdirP(dir_.file("made/here").c_str(), nullptr, 0, noUid, noGid, 0755), 0);

    std::vector<std::string> messages;
    const std::vector<sandbox::SyslogLine> lines = sandbox::Syslog();
    for (size_t i = seen; i < lines.size(); ++i) {
        const sandbox::SyslogLine &line = lines[i];
        EXPECT_EQ(line.level(), LOG_ERR);
        // Drops everything up to the first space, which the next check shows begins with the
        // source location "fs_mkdir_p.cpp:".
        messages.push_back(line.message.substr(line.message.find(' ')));
        EXPECT_EQ(line.message.rfind("fs_mkdir_p.cpp:", 0), 0u) << line.message;
    }
    // The messages are compared character for character as the library writes them.
    EXPECT_EQ(messages, (std::vector<std::string>{" Invaild Argument (((void *)0) != szPath)=[0]\n",
                                                  " Invaild Argument (0 != *szPath)=[0]\n"}));
}

} // namespace
