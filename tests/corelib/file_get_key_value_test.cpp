/*
 * Tests QLIBCFileGetKeyValue, which finds a key's line in a regular file and copies its value into
 * the caller's buffer. It returns the value's length plus one for the terminator, so "a b" gives 4
 * and an empty value gives 1; it returns 0 when the key is absent and -1 on failure. A null buffer
 * of size 0 measures the value without copying it. One table covers the parsing rules and a second
 * the failing calls; single tests cover the buffer size, a 10000-byte value and a file reached
 * through a symlink.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc.h"
#include "testkit.hpp"

namespace {

constexpr int kFirst = 0;
// With kFirst the first line holding the key decides; with kLast the last one does.
constexpr int kLast = QLIB_FILE_KEY_LAST;

// A file's contents read for one key: the result and, when found, the value.
struct ReadCase {
    const char *name;
    std::string contents;
    const char *key;
    int flags;
    int result;
    const char *value; // expected when result > 0
};

void PrintTo(const ReadCase &c, std::ostream *os)
{
    *os << c.name;
}

class GetKeyValue : public ::testing::TestWithParam<ReadCase> {};

TEST_P(GetKeyValue, ReadsTheDecidingLine)
{
    const ReadCase &c = GetParam();
    testkit::TempDir dir;
    const std::string path = dir.file("conf");
    testkit::WriteFile(path, c.contents);

    char value[64];
    // Filled with '#' so a row with an absent key can show that nothing was copied.
    std::memset(value, '#', sizeof value);
    // Acts as a sentinel: success leaves it in place, while an absent key replaces it with
    // QLIB_ERR_KEY_NOT_FOUND even though the call returns 0 rather than -1.
    QLIBCErrorSet(0x1234, "sentinel", 1);
    const int r = QLIBCFileGetKeyValue(path.c_str(), c.key, value, sizeof value, c.flags);
    EXPECT_EQ(r, c.result);
    if (c.result > 0) {
        EXPECT_STREQ(value, c.value);
        EXPECT_EQ(QLIBCErrorGetCode(), 0x1234) << "success records nothing";
    } else {
        EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_KEY_NOT_FOUND);
        EXPECT_STREQ(QLIBCErrorGetFile(), "file_get_key_value.cpp");
        EXPECT_EQ(value[0], '#') << "nothing copied for an absent key";
    }
    // Measuring gives the same answer without a buffer.
    EXPECT_EQ(QLIBCFileGetKeyValue(path.c_str(), c.key, nullptr, 0, c.flags), c.result);
}

// Only a '#' or ';' in the first column makes a comment; an indented one is part of a key named
// "#key". Quotes are removed and blanks around the value trimmed, but a leading vertical tab is
// kept. Only the first '=' separates, so "key==v" gives "=v", and '=' before the key is passed
// over. Any text after '=' makes the key present even if trimming empties it ("key=   " returns
// 1), while nothing after '=' makes it absent. A 10000-byte line does not hide a later key.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetKeyValue,
    ::testing::Values(
        ReadCase{"QuotedValueWithBlanks", "key = \"a b\" \n", "key", kFirst, 4, "a b"},
        ReadCase{"QuotedKey", "\"key\"=v\n", "key", kFirst, 2, "v"},
        ReadCase{"IndentedKey", " key=v\n", "key", kFirst, 2, "v"},
        ReadCase{"HashComment", "#key=v\n", "key", kFirst, 0, nullptr},
        ReadCase{"SemicolonComment", ";key=v\n", "key", kFirst, 0, nullptr},
        ReadCase{"IndentedHashIsAnotherKey", "  #key=v\n", "#key", kFirst, 2, "v"},
        ReadCase{"IndentedHashDoesNotHideKey", "  #key=v\nkey=w\n", "key", kFirst, 2, "w"},
        ReadCase{"EmptyValueIsAbsent", "key=\n", "key", kFirst, 0, nullptr},
        ReadCase{"BareKeyIsAbsent", "key\n", "key", kFirst, 0, nullptr},
        ReadCase{"EmptyValueAtEndOfFile", "key=", "key", kFirst, 0, nullptr},
        ReadCase{"BlanksArePresentAndEmpty", "key=   \n", "key", kFirst, 1, ""},
        ReadCase{"TwoQuotesArePresentAndEmpty", "key=\"\"\n", "key", kFirst, 1, ""},
        ReadCase{"ValueWithEquals", "key=a=b\n", "key", kFirst, 4, "a=b"},
        ReadCase{"DoubleEqualsKeepsOne", "key==v\n", "key", kFirst, 3, "=v"},
        ReadCase{"LeadingEquals", "==key=v\n", "key", kFirst, 2, "v"},
        ReadCase{"CarriageReturnTrimmed", "key=v\r\n", "key", kFirst, 2, "v"},
        // The value text "\r" is not empty, so the key is present (and empty once trimmed).
        ReadCase{"LoneCarriageReturnIsPresent", "key=\r\n", "key", kFirst, 1, ""},
        ReadCase{"NoLineFeedAtEnd", "a=1\nkey=last", "key", kFirst, 5, "last"},
        ReadCase{"FirstMatchWins", "k=1\nk=2\n", "k", kFirst, 2, "1"},
        ReadCase{"LastMatchOnRequest", "k=1\nk=2\n", "k", kLast, 2, "2"},
        // The first line with the key decides, even when it has no value.
        ReadCase{"FirstEmptyEndsSearch", "key=\nkey=v\n", "key", kFirst, 0, nullptr},
        ReadCase{"LastEmptyMakesAbsent", "k=1\nk=\n", "k", kLast, 0, nullptr},
        ReadCase{"LastWithValueAfterEmpty", "k=\nk=22\n", "k", kLast, 3, "22"},
        ReadCase{"CaseSensitiveKey", "KEY=v\n", "key", kFirst, 0, nullptr},
        ReadCase{"SectionsDoNotScope", "[a]\nx=1\n[b]\nkey=2\n", "key", kFirst, 2, "2"},
        ReadCase{"SectionLineIsNotAKey", "[key]\n", "key", kFirst, 0, nullptr},
        ReadCase{"EmptyFile", "", "key", kFirst, 0, nullptr},
        ReadCase{"VerticalTabKept", "key=\vx\n", "key", kFirst, 3, "\vx"},
        ReadCase{"LongLineBeforeKey", std::string(10000, 'x') + "=1\nkey=v\n", "key", kFirst, 2,
                 "v"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(GetKeyValueBuffer, ValueMustFitWithItsTerminator)
{
    testkit::TempDir dir;
    const std::string path = dir.file("conf");
    testkit::WriteFile(path, "key=abcde\n");

    char value[8];
    std::memset(value, '#', sizeof value);
    QLIBCErrorSet(0x1234, "sentinel", 1);
    // Size 5 leaves no room for the terminator of "abcde", so nothing is copied, not even part of
    // the value.
    EXPECT_EQ(QLIBCFileGetKeyValue(path.c_str(), "key", value, 5, 0), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_VALUE_TOO_LONG);
    EXPECT_EQ(std::string(value, sizeof value), std::string(8, '#')) << "no part of the value";

    // 6 is the value's 5 bytes plus the terminator, the same size that measuring reports below.
    EXPECT_EQ(QLIBCFileGetKeyValue(path.c_str(), "key", value, 6, 0), 6);
    EXPECT_STREQ(value, "abcde");
    EXPECT_EQ(QLIBCFileGetKeyValue(path.c_str(), "key", nullptr, 0, 0), 6);
    // A buffer of no size holds no value.
    EXPECT_EQ(QLIBCFileGetKeyValue(path.c_str(), "key", value, 0, 0), -1);
}

TEST(GetKeyValueBuffer, LongValueIsReadWhole)
{
    testkit::TempDir dir;
    const std::string path = dir.file("conf");
    const std::string big(10000, 'v');
    testkit::WriteFile(path, "key=" + big + "\n");
    // Sized for the 10000 bytes and the terminator; the call returns that size, 10001.
    std::string value(big.size() + 1, '\0');
    EXPECT_EQ(
        QLIBCFileGetKeyValue(path.c_str(), "key", value.data(), static_cast<int>(value.size()), 0),
        static_cast<int>(value.size()));
    EXPECT_EQ(value.c_str(), big);
}

struct FailCase {
    const char *name;
    const char *file; // a name in the fixture's directory, or "null"
    const char *key;
    bool nullValue;
    int cbValue;
    int flags;
    int code;
};

void PrintTo(const FailCase &c, std::ostream *os)
{
    *os << c.name;
}

class GetKeyValueFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(GetKeyValueFails, RecordsItsCode)
{
    const FailCase &c = GetParam();
    testkit::TempDir dir;
    testkit::WriteFile(dir.file("conf"), "key=v\n");
    ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    // A writer that never writes: a reader of the FIFO would wait for good.
    const int writer = open(dir.file("fifo").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(symlink("/dev/zero", dir.file("zero").c_str()), 0);
    const std::string path = dir.file(c.file);
    char value[16];
    QLIBCErrorSet(0x1234, "sentinel", 1);
    alarm(10); // a reader that waits ends the test as a failure
    EXPECT_EQ(QLIBCFileGetKeyValue(std::strcmp(c.file, "null") ? path.c_str() : nullptr, c.key,
                                   c.nullValue ? nullptr : value, c.cbValue, c.flags),
              -1);
    // Cancelled straight after the call so the alarm cannot fire during a later test.
    alarm(0);
    // Closed only after the call, so the FIFO has a writer the whole time it might be opened.
    close(writer);
    EXPECT_EQ(QLIBCErrorGetCode(), c.code);
    EXPECT_STREQ(QLIBCErrorGetFile(), "file_get_key_value.cpp");
}

// A null buffer is allowed only with size 0, which means measuring; with size 16 it is refused. A
// directory, a FIFO and a link to /dev/zero are each refused as OPEN_FAILED, the FIFO within the
// alarm's time even though a writer holds it open.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetKeyValueFails,
    ::testing::Values(
        FailCase{"NullFile", "null", "key", false, 16, 0, QLIB_ERR_BAD_PARAMETERS},
        FailCase{"NullKey", "conf", nullptr, false, 16, 0, QLIB_ERR_BAD_PARAMETERS},
        FailCase{"NegativeFlags", "conf", "key", false, 16, -1, QLIB_ERR_BAD_PARAMETERS},
        FailCase{"NullBufferWithSize", "conf", "key", true, 16, 0, QLIB_ERR_BAD_PARAMETERS},
        FailCase{"MissingFile", "missing", "key", false, 16, 0, QLIB_ERR_OPEN_FAILED},
        // Reading a directory must not look like a file without the key.
        FailCase{"Directory", "dir", "key", false, 16, 0, QLIB_ERR_OPEN_FAILED},
        // Only a regular file is read: a FIFO would block, a device never end.
        FailCase{"Fifo", "fifo", "key", false, 16, 0, QLIB_ERR_OPEN_FAILED},
        FailCase{"LinkToDevZero", "zero", "key", false, 16, 0, QLIB_ERR_OPEN_FAILED}),
    [](const auto &info) { return std::string(info.param.name); });

// A link to a regular file is the file: a version record may be reached through one.
TEST(GetKeyValueLink, LinkToARegularFileIsRead)
{
    testkit::TempDir dir;
    testkit::WriteFile(dir.file("conf"), "key=v\n");
    ASSERT_EQ(symlink(dir.file("conf").c_str(), dir.file("link").c_str()), 0);
    char value[16] = {};
    // 2 is "v" plus its terminator, read through the link.
    EXPECT_EQ(QLIBCFileGetKeyValue(dir.file("link").c_str(), "key", value, sizeof value, 0), 2);
    EXPECT_STREQ(value, "v");
}

} // namespace
