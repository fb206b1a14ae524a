/*
 * Parameterized tests of joining a list's items into a caller's buffer with a separator. Each row
 * builds a list, runs the join into a buffer padded past its stated size, and checks the return,
 * the recorded error, the text, the zeroed rest of the buffer and the untouched padding. Bad
 * arguments are checked separately: the buffer must keep its bytes.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "list_check.hpp"
#include "qlibc.h"

namespace {

// One join row, traced: "OneShort" joins "ab","cd" with "," into 5 bytes; "ab,cd" plus its
// terminator needs 6, so -1 is returned and only "ab", the item that fits whole, is left.
struct JoinCase {
    const char *name;
    std::vector<const char *> items; // nullptr: a gap item
    const char *sep;
    int cbBuf;
    int result;
    int code; // 0: none recorded
    std::string buf;
};

void PrintTo(const JoinCase &c, std::ostream *os)
{
    *os << c.name;
}

class ListJoin : public ::testing::TestWithParam<JoinCase> {};

TEST_P(ListJoin, JoinsWhatFits)
{
    const JoinCase &c = GetParam();
    testkit::CheckedList list;
    // Inserting past the end leaves gap items where the row has nullptr.
    for (size_t i = 0; i < c.items.size(); i++) {
        // A nullptr row entry inserts nothing, so the next Insert lands past the end and leaves a
        // gap at that index.
        if (c.items[i]) {
            ASSERT_EQ(list.Insert(static_cast<int>(i), c.items[i]), static_cast<int>(i));
        }
    }
    // Four 'z' bytes beyond cbBuf show any write past the given size.
    std::vector<char> buf(static_cast<size_t>(c.cbBuf) + 4, 'z');
    // Clearing the last error first makes a code of 0 mean the join recorded none.
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(list.Dump(c.sep, buf.data(), c.cbBuf), c.result);
    EXPECT_EQ(QLIBCErrorGetCode(), c.code);
    if (c.code) {
        EXPECT_STREQ(QLIBCErrorGetFile(), "list_dump_2_str.cpp");
    }
    EXPECT_STREQ(buf.data(), c.buf.c_str());
    // Every byte of the buffer is cleared, nothing after it is touched.
    EXPECT_EQ(std::string(buf.data() + c.buf.size(), static_cast<size_t>(c.cbBuf) - c.buf.size()),
              std::string(static_cast<size_t>(c.cbBuf) - c.buf.size(), '\0'));
    EXPECT_EQ(std::string(buf.data() + c.cbBuf, 4), "zzzz");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListJoin,
    ::testing::Values(JoinCase{"Fits", {"ab", "cd"}, ",", 6, 5, 0, "ab,cd"},
                      JoinCase{
                          "OneShort", {"ab", "cd"}, ",", 5, -1, QLIB_ERR_BUFFER_TOO_SMALL, "ab"},
                      JoinCase{"FirstTooLong", {"abc"}, ",", 3, -1, QLIB_ERR_BUFFER_TOO_SMALL, ""},
                      JoinCase{"GapIsEmpty", {"a", nullptr, "b"}, ",", 16, 4, 0, "a,,b"},
                      JoinCase{"EmptySeparator", {"ab", "cd"}, "", 5, 4, 0, "abcd"},
                      JoinCase{"LongSeparator", {"a", "b", "c"}, " - ", 16, 9, 0, "a - b - c"},
                      JoinCase{"EmptyList", {}, ",", 3, 0, 0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ListJoin, BadArgumentsLeaveTheBuffer)
{
    testkit::CheckedList list;
    ASSERT_EQ(list.Append("a"), 0);
    char buf[4] = {'z', 'z', 'z', 'z'};
    struct {
        const char *name;
        STR_LIST *pList;
        const char *sep;
        char *buf;
        int cb;
    } cases[] = {{"NullList", nullptr, ",", buf, 4},
                 {"NullSep", list.get(), nullptr, buf, 4},
                 {"NullBuf", list.get(), ",", nullptr, 4},
                 {"ZeroSize", list.get(), ",", buf, 0},
                 {"NegativeSize", list.get(), ",", buf, -1}};
    // Zero and negative sizes count as bad parameters, just like null pointers.
    for (const auto &c : cases) {
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCListDump2Str(c.pList, c.sep, c.buf, c.cb), -1) << c.name;
        EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS) << c.name;
        EXPECT_EQ(std::string(buf, 4), "zzzz") << c.name;
    }
    // The failed calls must also leave the list's own layout intact.
    list.Check("QLIBCListDump2Str");
}

} // namespace
