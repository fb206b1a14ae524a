/*
 * Tests QLIBCFileTouch, which creates a missing file empty and answers 0 for a file that exists,
 * also through a link to it, leaving its content and modification time as they were. It answers -1
 * for a missing directory, a directory, a dangling link and a FIFO. Of these failures, only a null
 * path records an error.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "child.hpp"
#include "qlibc.h"
#include "testkit.hpp"

namespace {

TEST(FileTouch, ExistingFileKeepsContentAndTimes)
{
    testkit::TempDir dir;
    const std::string path = dir.file("marker");
    testkit::WriteFile(path, "content");
    // An old modification time set first makes it visible if either touch changes it; the link is
    // relative and points at "marker".
    const timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimes(path.c_str(), old), 0);
    ASSERT_EQ(symlink("marker", dir.file("link").c_str()), 0);

    EXPECT_EQ(QLIBCFileTouch(path.c_str()), 0);
    EXPECT_EQ(QLIBCFileTouch(dir.file("link").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(testkit::ReadFile(path), "content");
}

TEST(FileTouch, CreatesAMissingFileEmpty)
{
    testkit::TempDir dir;
    const std::string path = dir.file(".dualhead");
    EXPECT_EQ(QLIBCFileTouch(path.c_str()), 0);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
}

// The sentinel survives the failing path cases, so only the null argument records
// QLIB_ERR_BAD_PARAMETERS.
TEST(FileTouch, FailuresRecordOnlyAMissingArgument)
{
    testkit::TempDir dir;
    QLIBCErrorSet(0x1234, "sentinel", 2);
    EXPECT_EQ(QLIBCFileTouch(dir.file("no/such/dir/marker").c_str()), -1);
    ASSERT_EQ(mkdir(dir.file("adir").c_str(), 0755), 0);
    EXPECT_EQ(QLIBCFileTouch(dir.file("adir").c_str()), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), 0x1234);

    EXPECT_EQ(QLIBCFileTouch(nullptr), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    EXPECT_STREQ(QLIBCErrorGetFile(), "file_touch.cpp");
}

// The touch fails instead of following the link and creating the file it points at.
TEST(FileTouch, DanglingLinkIsNotFollowed)
{
    testkit::TempDir dir;
    const std::string target = dir.file("planted-target");
    ASSERT_EQ(symlink(target.c_str(), dir.file("marker").c_str()), 0);
    EXPECT_EQ(QLIBCFileTouch(dir.file("marker").c_str()), -1);
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}

// A FIFO with no reader must fail with -1; the call runs in a child, so a blocking open only
// stalls that child until the alarm.
TEST(FileTouch, FifoFailsWithoutWaitingForAReader)
{
    testkit::TempDir dir;
    const std::string fifo = dir.file("marker");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Run where a hang cannot stall the suite: the alarm ends a child that blocks.
    const std::string answer = testkit::InChild([&] {
        alarm(30);
        return std::to_string(QLIBCFileTouch(fifo.c_str()));
    });
    EXPECT_EQ(answer, "-1");
}

} // namespace
