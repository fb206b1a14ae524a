#include <gtest/gtest.h>

#include <cstddef>

#include "updater.h"

namespace {

constexpr size_t kPtr = sizeof(void *);

TEST(Layout, StrListHeader)
{
    // Four ints then two pointers, with the item array right after: 24 bytes on the target.
    EXPECT_EQ(offsetof(STR_LIST, cbAlloc), 0u);
    EXPECT_EQ(offsetof(STR_LIST, nItem), 4u);
    EXPECT_EQ(offsetof(STR_LIST, cbFree), 8u);
    EXPECT_EQ(offsetof(STR_LIST, nSortMode), 12u);
    EXPECT_EQ(offsetof(STR_LIST, pStrTop), 16u);
    EXPECT_EQ(offsetof(STR_LIST, pEmpty), 16u + kPtr);
    EXPECT_EQ(sizeof(STR_LIST), 16u + 2 * kPtr);
}

} // namespace
