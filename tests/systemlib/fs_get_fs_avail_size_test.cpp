/*
 * Checks QELTFSGetFsAvailSize against statfs. The result must equal the block size times the
 * blocks available to unprivileged users, and it must be zero when statfs cannot answer for a null
 * or missing path.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sys/vfs.h>

#include "qelt.h"
#include "testkit.hpp"

namespace {

TEST(FSGetFsAvailSize, IsBlockSizeTimesAvailableBlocks)
{
    testkit::TempDir dir;
    // Free space moves under a busy machine; retry until two statfs readings agree around ours.
    for (int attempt = 0; attempt < 20; ++attempt) {
        struct statfs before, after;
        ASSERT_EQ(::statfs(dir.path().c_str(), &before), 0);
        const unsigned long long got = QELTFSGetFsAvailSize(dir.path().c_str());
        ASSERT_EQ(::statfs(dir.path().c_str(), &after), 0);
        // Free space changed between the two readings, so got cannot be judged against either one,
        // and the loop tries again.
        if (before.f_bavail != after.f_bavail)
            continue;
        EXPECT_EQ(got, static_cast<unsigned long long>(before.f_bsize) * before.f_bavail);
        return;
    }
    FAIL() << "free space never held still";
}

TEST(FSGetFsAvailSize, ZeroWithoutAnswer)
{
    EXPECT_EQ(QELTFSGetFsAvailSize(nullptr), 0u);
    EXPECT_EQ(QELTFSGetFsAvailSize("/nonexistent/path/for/statfs"), 0u);
}

} // namespace
