// The lock-file table row crosses the library boundary: pointer-sized fields first.
#include <gtest/gtest.h>

#include <cstddef>

#include "qlibc.h"

namespace {

constexpr size_t kPtr = sizeof(void *);

TEST(Layout, FileLockEntry)
{
    EXPECT_EQ(offsetof(FILE_LOCK_ENTRY, fp), 0u);
    EXPECT_EQ(offsetof(FILE_LOCK_ENTRY, szPath), kPtr);
    EXPECT_EQ(offsetof(FILE_LOCK_ENTRY, bit), 2 * kPtr);
    EXPECT_EQ(offsetof(FILE_LOCK_ENTRY, nState1), 2 * kPtr + 4);
    EXPECT_EQ(offsetof(FILE_LOCK_ENTRY, nState2), 2 * kPtr + 8);
    EXPECT_EQ(sizeof(FILE_LOCK_ENTRY), (2 * kPtr + 12 + kPtr - 1) / kPtr * kPtr);
}

} // namespace
