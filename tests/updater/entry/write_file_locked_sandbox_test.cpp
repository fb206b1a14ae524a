// What the locked record writer cannot do. One of the records goes to /dev/full, which a fault
// in the writer's open could remove and recreate as a file: here it is the sandbox's own node.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "sandbox.hpp"
#include "testkit.hpp"
#include "updater.h"

namespace {

TEST(WriteFileLocked, ReportsWhatCannotBeDone)
{
    SANDBOX_REQUIRED();
    testkit::TempDir dir;
    EXPECT_EQ(WriteFileLocked(dir.file("no/such/dir/file").c_str(), "x", 1), -1);
    EXPECT_EQ(WriteFileLocked(dir.path().c_str(), "x", 1), -1);
    struct stat before;
    ASSERT_EQ(lstat("/dev/full", &before), 0);
    ASSERT_TRUE(S_ISCHR(before.st_mode));
    // The device takes the open and the lock but not the data: that must not read as written.
    EXPECT_EQ(WriteFileLocked("/dev/full", "A:10:      ", 1), -3);
    struct stat after;
    ASSERT_EQ(lstat("/dev/full", &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode) && after.st_ino == before.st_ino &&
                after.st_rdev == before.st_rdev)
        << "/dev/full is no longer the device it was";
}

} // namespace
