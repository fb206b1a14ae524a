// The locked record writer on files in temporary directories. What it cannot do, shown on
// /dev/full among others, is in write_file_locked_sandbox_test.cpp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "child.hpp"
#include "testkit.hpp"
#include "updater.h"

namespace {

// Each row starts from a file holding `before` (none when null), writes its texts in order and
// expects the file's exact bytes: records are written in place, never truncated.
struct WriteCase {
    const char *name;
    const char *before;
    std::vector<const char *> texts;
    std::string expected;
};

void PrintTo(const WriteCase &c, std::ostream *os)
{
    *os << c.name;
}

class WriteFileLockedBytes : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteFileLockedBytes, WritesInPlaceAtOffsetZero)
{
    const WriteCase &c = GetParam();
    testkit::TempDir dir;
    const std::string path = dir.file("update.progress");
    if (c.before)
        testkit::WriteFile(path, c.before);
    for (const char *text : c.texts)
        ASSERT_EQ(WriteFileLocked(path.c_str(), text, 1), 0);
    EXPECT_EQ(testkit::ReadFile(path), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFileLockedBytes,
    ::testing::Values(WriteCase{"CreatesMissingFile", nullptr, {"A:10:      "}, "A:10:      "},
                      WriteCase{"ShortRecordOverLongLeavesBlanks",
                                nullptr,
                                {"C:100:      ", "R:0:      "},
                                "R:0:        "},
                      WriteCase{"KeepsWhatLiesBeyondTheText", "0123456789", {"ab"}, "ab23456789"},
                      WriteCase{"EmptyTextChangesNothing", "keep", {""}, "keep"}),
    [](const auto &info) { return std::string(info.param.name); });

// flock locks belong to the open file description, so a second open of the file holds the
// lock against the writer exactly as the progress reader in another process does.
TEST(WriteFileLocked, GivesUpWhileAnotherHolderKeepsTheLock)
{
    testkit::TempDir dir;
    const std::string path = dir.file("update.progress");
    testkit::WriteFile(path, "P:40:      ");
    int holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

    // A writer that waits for the lock would never return: bounded, so that fails at once.
    EXPECT_EQ(testkit::InChildWithin(
                  30,
                  [&] {
                      return std::to_string(WriteFileLocked(path.c_str(), "P:50:      ", 1)) + " " +
                             std::to_string(WriteFileLocked(path.c_str(), "P:50:      ", 0));
                  }),
              "-2 -2");
    EXPECT_EQ(testkit::ReadFile(path), "P:40:      ");

    ASSERT_EQ(flock(holder, LOCK_UN), 0);
    EXPECT_EQ(WriteFileLocked(path.c_str(), "P:50:      ", 0), 0);
    EXPECT_EQ(testkit::ReadFile(path), "P:50:      ");
    close(holder);
}

TEST(WriteFileLocked, ReleasesItsLockForTheReader)
{
    testkit::TempDir dir;
    const std::string path = dir.file("update.progress");
    ASSERT_EQ(WriteFileLocked(path.c_str(), "A:10:      ", 1), 0);
    int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(flock(reader, LOCK_SH | LOCK_NB), 0);
    close(reader);
}

TEST(WriteFileLocked, NeverWritesThroughASymbolicLink)
{
    testkit::TempDir dir;
    const std::string target = dir.file("victim");
    testkit::WriteFile(target, "precious");
    const std::string link = dir.file("update.progress");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(WriteFileLocked(link.c_str(), "A:-21:      ", 1), -1);
    EXPECT_EQ(testkit::ReadFile(target), "precious");

    // A dangling link must not create its target either.
    const std::string missing = dir.file("created-through-link");
    const std::string dangling = dir.file("update.message");
    ASSERT_EQ(symlink(missing.c_str(), dangling.c_str()), 0);
    EXPECT_EQ(WriteFileLocked(dangling.c_str(), "x", 1), -1);
    EXPECT_NE(access(missing.c_str(), F_OK), 0);
}

// In a directory that others may write, a second name of one of our files (a hard link put
// there) is no progress file of ours: the file behind it stays as it was, and a new file takes
// the name.
TEST(WriteFileLocked, HardLinkInASharedDirectoryIsReplacedNotWritten)
{
    testkit::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    const std::string victim = dir.file("victim");
    testkit::WriteFile(victim, "precious");
    const std::string path = dir.file("update.progress");
    ASSERT_EQ(link(victim.c_str(), path.c_str()), 0);
    EXPECT_EQ(WriteFileLocked(path.c_str(), "A:10:      ", 1), 0);
    EXPECT_EQ(testkit::ReadFile(victim), "precious");
    EXPECT_EQ(testkit::ReadFile(path), "A:10:      ");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
}

} // namespace
