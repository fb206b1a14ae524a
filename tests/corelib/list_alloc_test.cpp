/*
 * Tests STR_LIST blocks made through the CheckedList helper. A requested size below 512 bytes
 * gives a 512-byte block, while a larger size is kept exactly. A new list has no items, free space
 * equal to the block less its header, no sort mode, and its string top at the block's end.
 * QLIBCListClear empties a list in place, keeping the block size and sort mode, and a null list is
 * answered with null.
 */
#include <gtest/gtest.h>

#include "list_check.hpp"
#include "qlibc.h"

namespace {

// The STR_LIST header sits at the block's start, so free space is the block size minus this.
constexpr int kHeader = sizeof(STR_LIST);

struct SizeCase {
    const char *name;
    int cbSize;
    int cbExpected;
};

void PrintTo(const SizeCase &c, std::ostream *os)
{
    *os << c.name;
}

class ListAllocSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ListAllocSize, EmptyListOfTheSize)
{
    testkit::CheckedList list(GetParam().cbSize);
    ASSERT_NE(list.get(), nullptr);
    EXPECT_EQ(list->cbAlloc, GetParam().cbExpected);
    EXPECT_EQ(list->nItem, 0);
    EXPECT_EQ(list->cbFree, GetParam().cbExpected - kHeader);
    EXPECT_EQ(list->nSortMode, QLIB_LIST_SORT_NONE);
    // For a 512-byte block, the string top is 512 bytes past the block's start.
    EXPECT_EQ(list->pStrTop, reinterpret_cast<char *>(list.get()) + GetParam().cbExpected);
}

// Traces: 0, 100 and -5 all become 512; 513 and 1001 are kept as asked, not rounded up.
INSTANTIATE_TEST_SUITE_P(Cases, ListAllocSize,
                         ::testing::Values(SizeCase{"Zero", 0, 512}, SizeCase{"Small", 100, 512},
                                           SizeCase{"Negative", -5, 512},
                                           SizeCase{"Minimum", 512, 512},
                                           SizeCase{"JustAbove", 513, 513},
                                           SizeCase{"NotRounded", 1001, 1001},
                                           SizeCase{"Larger", 1024, 1024}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ListClear, EmptiesInPlaceKeepingSizeAndMode)
{
    testkit::CheckedList list;
    list->nSortMode = QLIB_LIST_SORT_BYTES;
    std::string big(700, 'x'); // forces one growth first
    ASSERT_EQ(list.Append(big.c_str()), 0);
    ASSERT_EQ(list.Append("a"), 0);
    STR_LIST *before = list.get();
    // The 700-byte string does not fit in 512 bytes, so the first append grew the block to 1024.
    ASSERT_EQ(before->cbAlloc, 1024);

    // Clear returns the same block, not a new smaller one.
    EXPECT_EQ(list.Clear(), before);
    EXPECT_EQ(list->cbAlloc, 1024);
    EXPECT_EQ(list->nSortMode, QLIB_LIST_SORT_BYTES);
    EXPECT_EQ(list->nItem, 0);
    EXPECT_EQ(list->cbFree, 1024 - kHeader);

    // New strings start again at the block's end.
    ASSERT_EQ(list.Append("new"), 0);
    EXPECT_EQ(list.Get(0), list->pEmpty - 3);
    EXPECT_STREQ(list.Get(0), "new");
}

// Clearing null returns null and leaves the sentinel in place; freeing null is then called with a
// null list.
TEST(ListClear, NullGivesNullAndRecordsNothing)
{
    QLIBCErrorSet(0x1234, "sentinel", 9);
    EXPECT_EQ(QLIBCListClear(nullptr), nullptr);
    EXPECT_EQ(QLIBCErrorGetCode(), 0x1234);
    QLIBCListFree(nullptr);
}

} // namespace
