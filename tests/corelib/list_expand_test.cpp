#include <gtest/gtest.h>

#include <climits>

#include "list_check.hpp"
#include "qlibc.h"

namespace {

constexpr int kHeader = sizeof(STR_LIST);
constexpr int kSlot = sizeof(char *);

TEST(ListExpand, DoublesAndRepacksInItemOrder)
{
    testkit::CheckedList list(600);
    list->nSortMode = 7; // an unknown mode is carried along untouched
    ASSERT_EQ(list.Append("one"), 0);
    ASSERT_EQ(list.Append("two"), 1);
    ASSERT_EQ(list.Insert(3, "four"), 3); // gap at 2
    ASSERT_NE(list.Remove(0), nullptr);

    ASSERT_TRUE(list.Expand());
    EXPECT_EQ(list->cbAlloc, 1200);
    EXPECT_EQ(list->nItem, 3);
    EXPECT_EQ(list->nSortMode, 7);
    EXPECT_EQ(list.Items(), (std::vector<std::string>{"two", "", "four"}));
    EXPECT_EQ(testkit::ListGaps(list.get()), (std::vector<bool>{false, true, false}));
    // Repacked from the end down in item order: "two" ends on the last byte.
    EXPECT_EQ(list.Get(0), list->pEmpty - 3);
    EXPECT_EQ(list.Get(2), list->pEmpty - 3 - 5);
    EXPECT_EQ(list->cbFree, 1200 - kHeader - 3 * kSlot - 9);
}

TEST(ListExpand, RefusesASizeBeyondThirtyTwoBits)
{
    // Only the header is read before the refusal, so a header that claims a huge block will do.
    STR_LIST header{};
    header.cbAlloc = INT_MAX / 2 + 1;
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QLIBCListExpand(&header), nullptr);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_OUT_OF_MEMORY);
    EXPECT_STREQ(QLIBCErrorGetFile(), "list_expand.cpp");
    EXPECT_EQ(header.cbAlloc, INT_MAX / 2 + 1);
}

} // namespace
