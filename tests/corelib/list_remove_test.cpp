/*
 * Tests of reading and removing items and how empty or out-of-range indexes fail. Get and the
 * removals return null and record a bad-parameters error naming their module, while Find on a miss
 * records nothing. Removing an item gives back only its pointer slot; its string bytes stay in the
 * block, readable, until growth repacks the strings.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "list_check.hpp"
#include "qlibc.h"

namespace {

constexpr int kSlot = sizeof(char *);
using Items = std::vector<std::string>;

// Checks only the code and module of the last error; the line is not compared.
void ExpectBadParameters(const char *szModule)
{
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    EXPECT_STREQ(QLIBCErrorGetFile(), szModule);
}

TEST(ListEmpty, AccessFailsFindRecordsNothingJoinIsEmpty)
{
    testkit::CheckedList list;
    EXPECT_EQ(list.Get(0), nullptr);
    ExpectBadParameters("list_get.cpp");
    EXPECT_EQ(list.Remove(0), nullptr);
    ExpectBadParameters("list_remove.cpp");
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(list.RemoveLast(), nullptr);
    ExpectBadParameters("list_remove.cpp");
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(list.RemoveFirst(), nullptr);
    ExpectBadParameters("list_remove.cpp");

    // A sentinel error shows that Find on an empty list leaves the last error alone.
    QLIBCErrorSet(0x1234, "sentinel", 9);
    EXPECT_EQ(list.Find("x"), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), 0x1234);

    char buf[8];
    std::memset(buf, 'z', sizeof buf);
    // An empty list joins to 0 characters, and every byte of the buffer is zeroed.
    EXPECT_EQ(list.Dump(",", buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0'));
}

TEST(ListGet, IndexOutsideTheItems)
{
    testkit::CheckedList list;
    ASSERT_EQ(list.Append("a"), 0);
    for (int idx : {-1, 1, 1000}) {
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(list.Get(idx), nullptr) << idx;
        ExpectBadParameters("list_get.cpp");
    }
    EXPECT_EQ(QLIBCListGet(nullptr, 0), nullptr);
    ExpectBadParameters("list_get.cpp");
}

TEST(ListRemove, ShiftsItemsAndGivesBackOneSlotOnly)
{
    testkit::CheckedList list;
    for (const char *s : {"alpha", "beta", "gamma", "delta"})
        ASSERT_GE(list.Append(s), 0);
    const int freeBefore = list->cbFree;

    // The pointer returned still points into the block, so it stays valid only until the block is
    // repacked or replaced.
    char *removed = list.Remove(1);
    ASSERT_NE(removed, nullptr);
    EXPECT_STREQ(removed, "beta"); // still readable inside the block
    EXPECT_EQ(list.Items(), (Items{"alpha", "gamma", "delta"}));
    // Only the slot is freed; the five bytes of "beta" remain in the string area.
    EXPECT_EQ(list->cbFree, freeBefore + kSlot);

    EXPECT_STREQ(list.RemoveFirst(), "alpha");
    EXPECT_STREQ(list.RemoveLast(), "delta");
    EXPECT_EQ(list.Items(), (Items{"gamma"}));
    // One item is left, so index 1 is out of range.
    EXPECT_EQ(list.Remove(1), nullptr);
    ExpectBadParameters("list_remove.cpp");
}

TEST(ListRemove, GrowthGivesTheRemovedBytesBack)
{
    testkit::CheckedList list;
    const std::string a(100, 'a'), b(100, 'b');
    ASSERT_EQ(list.Append(a.c_str()), 0);
    ASSERT_EQ(list.Append(b.c_str()), 1);
    ASSERT_NE(list.Remove(0), nullptr);
    // The string area runs from pStrTop to pEmpty inclusive: 101 bytes each for a and b with
    // terminators gives 202, although a is removed.
    const int cbStrings = static_cast<int>(list->pEmpty + 1 - list->pStrTop);
    EXPECT_EQ(cbStrings, 202); // removed bytes still held

    ASSERT_TRUE(list.Expand());
    EXPECT_EQ(list->cbAlloc, 1024);
    // Growth repacks only b, so 101 bytes remain.
    EXPECT_EQ(list->pEmpty + 1 - list->pStrTop, 101);
    // The 1024-byte block minus header, one slot and b's 101 bytes.
    EXPECT_EQ(list->cbFree, 1024 - static_cast<int>(sizeof(STR_LIST)) - kSlot - 101);
    EXPECT_EQ(list.Items(), (Items{b}));
}

TEST(ListRemove, NullList)
{
    EXPECT_EQ(QLIBCListRemove(nullptr, 0), nullptr);
    ExpectBadParameters("list_remove.cpp");
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QLIBCListRemoveFirst(nullptr), nullptr);
    ExpectBadParameters("list_remove.cpp");
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QLIBCListRemoveLast(nullptr), nullptr);
    ExpectBadParameters("list_remove.cpp");
}

} // namespace
