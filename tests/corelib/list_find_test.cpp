#include <gtest/gtest.h>

#include "list_check.hpp"
#include "qlibc.h"

namespace {

TEST(ListFind, LinearSearchSkipsGapItems)
{
    testkit::CheckedList list;
    ASSERT_EQ(list.Append("x"), 0);
    ASSERT_EQ(list.Insert(3, "b"), 3); // gap items at 1 and 2
    ASSERT_EQ(list.Append("b"), 4);
    ASSERT_EQ(list.Append(""), 5);
    EXPECT_EQ(list.Find("b"), 3); // the first equal item
    EXPECT_EQ(list.Find(""), 5);  // a stored empty string, not the gaps before it
    EXPECT_EQ(list.Find("x"), 0);
    QLIBCErrorSet(0x1234, "sentinel", 1);
    EXPECT_EQ(list.Find("B"), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), 0x1234);
}

TEST(ListFind, ByteModeUsesTheBinarySearch)
{
    testkit::CheckedList list;
    for (const char *s : {"c", "b", "a"})
        ASSERT_GE(list.Append(s), 0);
    ASSERT_EQ(list.Find("c"), 0);
    // Switching an unsorted list to byte mode shows the search is binary: "c" at index 0 is
    // never probed. The mode is restored before the layout check, which wants sorted items.
    list->nSortMode = QLIB_LIST_SORT_BYTES;
    const int r = QLIBCListFind(list.get(), "c");
    list->nSortMode = QLIB_LIST_SORT_NONE;
    list.Check("QLIBCListFind");
    EXPECT_EQ(r, -1);

    testkit::CheckedList sorted;
    sorted->nSortMode = QLIB_LIST_SORT_BYTES;
    for (const char *s : {"m", "c", "x", "a", "q"})
        ASSERT_GE(sorted.Append(s), 0);
    EXPECT_EQ(sorted.Find("q"), 3);
    EXPECT_EQ(sorted.Find("a"), 0);
    EXPECT_EQ(sorted.Find("b"), -1);
}

TEST(ListFind, RefusedInCaseInsensitiveModeAndForNulls)
{
    testkit::CheckedList list;
    list->nSortMode = QLIB_LIST_SORT_NOCASE;
    ASSERT_EQ(list.Append("present"), 0);
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(list.Find("present"), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    EXPECT_STREQ(QLIBCErrorGetFile(), "list_find.cpp");

    list->nSortMode = QLIB_LIST_SORT_NONE;
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(list.Find(nullptr), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QLIBCListFind(nullptr, "x"), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
}

TEST(ListBinarySearch, IndexOrComplementOfTheInsertionPoint)
{
    testkit::CheckedList list;
    list->nSortMode = QLIB_LIST_SORT_BYTES;
    for (const char *s : {"b", "d", "f"})
        ASSERT_GE(list.Append(s), 0);
    const int hi = list->nItem - 1;
    struct {
        const char *item;
        int expected;
    } cases[] = {{"a", ~0}, {"b", 0}, {"c", ~1}, {"d", 1}, {"e", ~2}, {"f", 2}, {"g", ~3}};
    for (const auto &c : cases)
        EXPECT_EQ(QLIBCListBinarySearch(list.get(), hi, 0, c.item, 0), c.expected) << c.item;
    // Only the given range is searched (highest index first).
    EXPECT_EQ(QLIBCListBinarySearch(list.get(), 2, 1, "a", 0), ~1);
    EXPECT_EQ(QLIBCListBinarySearch(list.get(), -1, 0, "a", 0), -1);
    // Without regard to case, and a failing comparison stops at the lowest open index.
    EXPECT_EQ(QLIBCListBinarySearch(list.get(), hi, 0, "D", 1), 1);
    EXPECT_EQ(QLIBCListBinarySearch(list.get(), hi, 1, "\xC3", 1), ~1);
    list.Check("QLIBCListBinarySearch");
}

} // namespace
