#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "list_check.hpp"
#include "qlibc.h"

namespace {

constexpr int kSlot = sizeof(char *);
using Items = std::vector<std::string>;

TEST(ListInsert, PositionsInAnUnsortedList)
{
    testkit::CheckedList list;
    EXPECT_EQ(list.Append("b"), 0);
    EXPECT_EQ(list.Prepend("a"), 0);
    EXPECT_EQ(list.Append("d"), 2);
    EXPECT_EQ(list.Insert(2, "c"), 2);
    EXPECT_EQ(list.Insert(list->nItem, "e"), 4); // at nItem is an append
    EXPECT_EQ(list.Items(), (Items{"a", "b", "c", "d", "e"}));
}

TEST(ListInsert, PastTheEndFillsGapItems)
{
    testkit::CheckedList list;
    ASSERT_EQ(list.Append("a"), 0);
    ASSERT_EQ(list.Append("b"), 1);
    const int freeBefore = list->cbFree;

    EXPECT_EQ(list.Insert(5, "xyz"), 5);
    EXPECT_EQ(list.Items(), (Items{"a", "b", "", "", "", "xyz"}));
    EXPECT_EQ(testkit::ListGaps(list.get()),
              (std::vector<bool>{false, false, true, true, true, false}));
    EXPECT_EQ(list->cbFree, freeBefore - (3 + 1) - 4 * kSlot);
}

TEST(ListInsert, LongStringGrowsRepeatedlyInOneCall)
{
    testkit::CheckedList list;
    const std::string big(2000, 'q');
    EXPECT_EQ(list.Append(big.c_str()), 0);
    EXPECT_EQ(list->cbAlloc, 2048);
    EXPECT_EQ(list.Items(), (Items{big}));
    EXPECT_EQ(list.Append("next"), 1);
    EXPECT_EQ(list.Items(), (Items{big, "next"}));
}

TEST(ListInsert, StringFromTheSameListSurvivesGrowth)
{
    testkit::CheckedList list;
    const std::string big(300, 'm');
    ASSERT_EQ(list.Append(big.c_str()), 0);
    // The copy needs more than is free, so the block that holds the source is replaced.
    ASSERT_LT(list->cbFree, 301 + kSlot);
    EXPECT_EQ(QLIBCListAppend(list.addr(), QLIBCListGet(list.get(), 0)), 1);
    list.Check("self append");
    EXPECT_EQ(list->cbAlloc, 1024);
    EXPECT_EQ(list.Items(), (Items{big, big}));

    // Without growth the source is copied in place.
    EXPECT_EQ(QLIBCListPrepend(list.addr(), QLIBCListGet(list.get(), 1)), 0);
    list.Check("self prepend");
    EXPECT_EQ(list.Items(), (Items{big, big, big}));
}

TEST(ListInsert, StringLeftOverByAClearIsCopiedIntact)
{
    testkit::CheckedList list;
    ASSERT_EQ(list.Append("abc"), 0);
    ASSERT_EQ(list.Append("defgh"), 1);
    char *old = list.Get(1); // sits just below "abc"; a clear lets new copies overlap it
    list.Clear();
    EXPECT_EQ(list.Append(old), 0);
    EXPECT_EQ(list.Items(), (Items{"defgh"}));
}

TEST(ListInsert, ImpossibleSizeIsOutOfMemoryAndLeavesTheList)
{
    testkit::CheckedList list;
    ASSERT_EQ(list.Append("keep"), 0);
    STR_LIST *before = list.get();
    const int freeBefore = list->cbFree;
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(list.Insert(INT_MAX, "x"), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_OUT_OF_MEMORY);
    EXPECT_STREQ(QLIBCErrorGetFile(), "list_insert.cpp");
    EXPECT_EQ(list.get(), before);
    EXPECT_EQ(list->cbAlloc, 512);
    EXPECT_EQ(list->cbFree, freeBefore);
    EXPECT_EQ(list.Items(), (Items{"keep"}));
}

TEST(ListInsert, BadArguments)
{
    testkit::CheckedList list;
    STR_LIST *none = nullptr;
    struct {
        const char *name;
        int r;
    } cases[] = {
        {"NullHandle", QLIBCListInsert(nullptr, 0, "x")},
        {"NullList", QLIBCListInsert(&none, 0, "x")},
        {"NullItem", QLIBCListInsert(list.addr(), 0, nullptr)},
        {"NegativeIndex", QLIBCListInsert(list.addr(), -1, "x")},
        {"AppendNullHandle", QLIBCListAppend(nullptr, "x")},
        {"AppendNullList", QLIBCListAppend(&none, "x")},
        {"AppendNullItem", QLIBCListAppend(list.addr(), nullptr)},
        {"PrependNullList", QLIBCListPrepend(&none, "x")},
        {"PrependNullItem", QLIBCListPrepend(list.addr(), nullptr)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.r, -1) << c.name;
    }
    list.Check("bad arguments");
    EXPECT_EQ(list->nItem, 0);

    // Negative indexes are refused in sorted modes too, where the index is otherwise ignored.
    list->nSortMode = QLIB_LIST_SORT_BYTES;
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(list.Insert(-1, "x"), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    EXPECT_STREQ(QLIBCErrorGetFile(), "list_insert.cpp");
}

TEST(ListInsert, EmptyStringOnTheLastByteIsAGapItem)
{
    // The first string stored in a block ends on the shared empty byte: an empty one shares it.
    testkit::CheckedList fresh;
    ASSERT_EQ(fresh.Append(""), 0);
    EXPECT_EQ(testkit::ListGaps(fresh.get()), (std::vector<bool>{true}));
    EXPECT_EQ(fresh.Find(""), -1);

    testkit::CheckedList list;
    ASSERT_EQ(list.Append("x"), 0);
    ASSERT_EQ(list.Append(""), 1);
    EXPECT_EQ(list.Find(""), 1);

    // Once "x" is gone, growth repacks "" onto the last byte and it becomes a gap item.
    ASSERT_NE(list.Remove(0), nullptr);
    ASSERT_TRUE(list.Expand());
    EXPECT_EQ(testkit::ListGaps(list.get()), (std::vector<bool>{true}));
    EXPECT_EQ(list.Find(""), -1);
}

TEST(ListInsertSorted, ByteOrderIgnoresTheIndex)
{
    testkit::CheckedList list;
    list->nSortMode = QLIB_LIST_SORT_BYTES;
    EXPECT_EQ(list.Append("b"), 0);
    EXPECT_EQ(list.Append("a"), 0);
    EXPECT_EQ(list.Append("c"), 2);
    EXPECT_EQ(list.Prepend("d"), 3);
    EXPECT_EQ(list.Insert(0, "bb"), 2);
    EXPECT_EQ(list.Items(), (Items{"a", "b", "bb", "c", "d"}));

    // An equal item: the new copy goes directly before the one the search met.
    char *oldB = list.Get(1);
    EXPECT_EQ(list.Insert(4, "b"), 1);
    EXPECT_NE(list.Get(1), oldB);
    EXPECT_EQ(list.Get(2), oldB);
    EXPECT_EQ(list.Items(), (Items{"a", "b", "b", "bb", "c", "d"}));
}

TEST(ListInsertSorted, CaseInsensitiveOrder)
{
    testkit::CheckedList list;
    list->nSortMode = QLIB_LIST_SORT_NOCASE;
    EXPECT_EQ(list.Append("b"), 0);
    EXPECT_EQ(list.Append("A"), 0);
    EXPECT_EQ(list.Append("C"), 2);
    EXPECT_EQ(list.Append("straße"), 3);
    EXPECT_EQ(list.Append("STRASSE"), 3); // equal to "straße": before it
    EXPECT_EQ(list.Items(), (Items{"A", "b", "C", "STRASSE", "straße"}));

    // A failing comparison stops the search at the lowest index not yet excluded.
    EXPECT_EQ(list.Append("z\xC3"), 0);
    EXPECT_EQ(list.Get(0), std::string("z\xC3"));
}

} // namespace
