// The progress and message writers at their fixed paths, inside the appliance sandbox.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child.hpp"
#include "sandbox.hpp"
#include "updater.h"

namespace {

constexpr const char *kProgress = "/tmp/update.progress";
constexpr const char *kMessage = "/tmp/update.message";

TEST(SetUpdateProgress, WritesRecordsInPlace)
{
    SANDBOX_REQUIRED();
    ASSERT_NE(access(kProgress, F_OK), 0);
    EXPECT_EQ(SetUpdateProgress('P', 150), 0);
    EXPECT_EQ(sandbox::ReadFile(kProgress), "P:100:      ");
    EXPECT_EQ(SetUpdateProgress('A', -23), 0);
    EXPECT_EQ(sandbox::ReadFile(kProgress), "A:-23:      ");
    EXPECT_EQ(SetUpdateProgress('C', 100), 0);
    EXPECT_EQ(SetUpdateProgress('R', 0), 0);
    EXPECT_EQ(sandbox::ReadFile(kProgress), "R:0:        ");
}

TEST(SetUpdateProgress, LeavesTheFileAloneWhileTheReaderHoldsTheLock)
{
    SANDBOX_REQUIRED();
    sandbox::WriteFile(kProgress, "P:40:      ");
    int reader = open(kProgress, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(flock(reader, LOCK_EX), 0);
    // A writer that waits for the lock would never return: bounded, so that fails at once.
    EXPECT_EQ(testkit::InChildWithin(30, [] { return std::to_string(SetUpdateProgress('P', 50)); }),
              "-2");
    EXPECT_EQ(sandbox::ReadFile(kProgress), "P:40:      ");
    close(reader);
    EXPECT_EQ(SetUpdateProgress('P', 50), 0);
    EXPECT_EQ(sandbox::ReadFile(kProgress), "P:50:      ");
}

// A link in /tmp is replaced, never written through: the reader then finds the record.
TEST(SetUpdateProgress, NeverWritesThroughALinkPlantedInTmp)
{
    SANDBOX_REQUIRED();
    sandbox::WriteFile("/etc.defaults/qeltinfo.conf", "unique=\"x\"\n");
    ASSERT_EQ(symlink("/etc.defaults/qeltinfo.conf", kProgress), 0);
    ASSERT_EQ(symlink("/etc.defaults/VERSION", kMessage), 0);
    EXPECT_EQ(SetUpdateProgress('A', -21), 0);
    EXPECT_EQ(SetUpdateMessage("extramsg", "x"), 0);
    EXPECT_EQ(sandbox::ReadFile("/etc.defaults/qeltinfo.conf"), "unique=\"x\"\n");
    EXPECT_NE(access("/etc.defaults/VERSION", F_OK), 0);
    struct stat st;
    ASSERT_EQ(lstat(kProgress, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(sandbox::ReadFile(kProgress), "A:-21:      ");
    ASSERT_EQ(lstat(kMessage, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(sandbox::ReadFile(kMessage), "extramsg=\"x\"");
}

TEST(SetUpdateMessage, WritesKeyAndQuotedValueWithoutLineEnd)
{
    SANDBOX_REQUIRED();
    EXPECT_EQ(SetUpdateMessage("extramsg", "Please reboot the system and upgrade immediately."), 0);
    EXPECT_EQ(sandbox::ReadFile(kMessage),
              "extramsg=\"Please reboot the system and upgrade immediately.\"");
    // In place, like the progress record: what lies beyond the new text stays.
    EXPECT_EQ(SetUpdateMessage("k", "v"), 0);
    EXPECT_EQ(sandbox::ReadFile(kMessage),
              "k=\"v\"msg=\"Please reboot the system and upgrade immediately.\"");
}

} // namespace
