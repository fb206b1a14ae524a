/*
 * Tests QLIBCFileEnumSection, which appends the names of a config file's section lines to a
 * STR_LIST and returns the list's item count. It also tests QLIBCFileLineIsSection, which answers
 * whether a single line is a section line. EnumSection runs the call and CheckedList's check
 * together. The tests cover which lines count, the 1024-byte line limit, a NUL inside a line,
 * failing calls and the predicate's own table.
 */
#include <gtest/gtest.h>

#include <string>

#include "list_check.hpp"
#include "qlibc.h"
#include "testkit.hpp"

namespace {

using Items = std::vector<std::string>;

int EnumSection(testkit::CheckedList &list, const std::string &path)
{
    const int r = QLIBCFileEnumSection(path.c_str(), list.addr());
    list.Check("QLIBCFileEnumSection");
    return r;
}

TEST(FileEnumSection, ListsSectionNamesAfterWhatTheListHeld)
{
    testkit::TempDir dir;
    const std::string path = dir.file("iscsi_lun.conf");
    // A long ordinary line whose tail, read in 1024-byte pieces, would look like a section.
    const std::string longLine = std::string(2000 - 4, 'k') + "[x]\n";
    // Kept: blanks, CR or other white space after ']', an empty name, and a ']' inside the name.
    // Dropped: text after ']', a blank before '[', a '#' line, the long line and a lone '['.
    // "[last]" counts without a line end.
    testkit::WriteFile(path, "[global]  \n"
                             "key=value\n"
                             "[a b]\r\n"
                             "[x] ; note\n"
                             " [lead]\n"
                             "#[comment]\n" +
                                 longLine +
                                 "[]\n"
                                 "[a]b]\n"
                                 "[tab]\t\v\f\n"
                                 "[\n"
                                 "[last]");
    testkit::CheckedList list;
    ASSERT_EQ(list.Append("before"), 0);
    // "before" plus six sections gives 7.
    EXPECT_EQ(EnumSection(list, path), 7);
    EXPECT_EQ(list.Items(), (Items{"before", "global", "a b", "", "a]b", "tab", "last"}));
}

TEST(FileEnumSection, SectionLineOf1024BytesFailsRecordingNothing)
{
    testkit::TempDir dir;
    const std::string path = dir.file("conf");
    // Builds a line of cbWithLineEnd bytes: '[', then cbWithLineEnd - 3 's', then ']' and the line
    // feed; section(1023) gives a name of 1020 bytes.
    auto section = [](size_t cbWithLineEnd) {
        return "[" + std::string(cbWithLineEnd - 3, 's') + "]\n";
    };
    testkit::WriteFile(path, "[first]\n" + section(1023));
    testkit::CheckedList list;
    EXPECT_EQ(EnumSection(list, path), 2);
    EXPECT_EQ(list.Items().at(1), std::string(1020, 's'));

    testkit::WriteFile(path, "[first]\n" + section(1024) + "[after]\n");
    testkit::CheckedList again;
    QLIBCErrorSet(0x1234, "sentinel", 3);
    // The sentinel is unchanged, so this failure records no error, and "[after]" is never listed.
    EXPECT_EQ(EnumSection(again, path), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), 0x1234);
    // What was appended before stays in the list.
    EXPECT_EQ(again.Items(), (Items{"first"}));
}

TEST(FileEnumSection, NulInsideASectionLineIsPassedOver)
{
    testkit::TempDir dir;
    const std::string path = dir.file("conf");
    // Passing the length 13 keeps the embedded NUL; the line holding it is skipped, not listed in
    // part.
    testkit::WriteFile(path, std::string("[ab\0cd]\n[ok]\n", 13));
    testkit::CheckedList list;
    EXPECT_EQ(EnumSection(list, path), 1);
    EXPECT_EQ(list.Items(), (Items{"ok"}));
}

TEST(FileEnumSection, Failures)
{
    testkit::TempDir dir;
    testkit::CheckedList list;
    STR_LIST *none = nullptr;
    const std::string file = dir.file("f");
    testkit::WriteFile(file, "[s]\n");
    const std::string missing = dir.file("missing");
    struct {
        const char *name;
        const char *path;
        STR_LIST **ppList;
        int code;
    } cases[] = {
        {"NullFile", nullptr, list.addr(), QLIB_ERR_BAD_PARAMETERS},
        {"NullHandle", file.c_str(), nullptr, QLIB_ERR_BAD_PARAMETERS},
        {"NullList", file.c_str(), &none, QLIB_ERR_BAD_PARAMETERS},
        {"Missing", missing.c_str(), list.addr(), QLIB_ERR_OPEN_FAILED},
    };
    for (const auto &c : cases) {
        // Cleared first so each row's code is its own; list.Check and the final nItem of 0 show
        // that a failing call adds nothing.
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCFileEnumSection(c.path, c.ppList), -1) << c.name;
        list.Check(c.name);
        EXPECT_EQ(QLIBCErrorGetCode(), c.code) << c.name;
        EXPECT_STREQ(QLIBCErrorGetFile(), "file_enum_section.cpp") << c.name;
    }
    EXPECT_EQ(list->nItem, 0);
}

struct SectionLineCase {
    const char *name;
    std::string line;
    int cbLine; // -1: the line's length
    int result;
};

void PrintTo(const SectionLineCase &c, std::ostream *os)
{
    *os << c.name;
}

class FileLineIsSection : public ::testing::TestWithParam<SectionLineCase> {};

TEST_P(FileLineIsSection, Answers)
{
    const SectionLineCase &c = GetParam();
    const int cb = c.cbLine < 0 ? static_cast<int>(c.line.size()) : c.cbLine;
    EXPECT_EQ(QLIBCFileLineIsSection(c.line.c_str(), cb), c.result);
}

// Only the first cbLine bytes are judged: "[a] x" with 3 is "[a]" and counts, while length 0 never
// does. Any white space, CR and LF included, may follow the ']'.
INSTANTIATE_TEST_SUITE_P(Cases, FileLineIsSection,
                         ::testing::Values(SectionLineCase{"Plain", "[a]", -1, 1},
                                           SectionLineCase{"LoneBracket", "[", -1, 0},
                                           SectionLineCase{"EmptyName", "[]", -1, 1},
                                           SectionLineCase{"CrLf", "[a]\r\n", -1, 1},
                                           SectionLineCase{"AnyWhiteSpace", "[a]\v\f \t", -1, 1},
                                           SectionLineCase{"TextAfter", "[x] ; note", -1, 0},
                                           SectionLineCase{"LeadingBlank", " [a]", -1, 0},
                                           SectionLineCase{"OnlyTheGivenBytes", "[a] x", 3, 1},
                                           SectionLineCase{"ZeroLength", "[a]", 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FileLineIsSection, Null)
{
    // A null line answers 0 whatever length is given.
    EXPECT_EQ(QLIBCFileLineIsSection(nullptr, 3), 0);
}

} // namespace
