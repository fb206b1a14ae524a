// Key=value rewrites of files in temporary directories. The rewrite of a link to /dev/zero, which
// a fault could turn on the device node itself, is in file_set_key_value_sandbox_test.cpp.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child.hpp"
#include "qlibc.h"
#include "testkit.hpp"

namespace {

namespace fs = std::filesystem;

// Lists a directory's entries by name, used to show that a rewrite leaves no temporary file beside
// the target.
std::set<std::string> Names(const fs::path &dir)
{
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// Reads the key back through QLIBCFileGetKeyValue into a zeroed 256-byte buffer. A non-positive
// result comes back as text such as "<-1>", so a failed read can be told apart from an empty
// value.
std::string ReadBack(const std::string &path, const char *key)
{
    char value[256] = {};
    int r = QLIBCFileGetKeyValue(path.c_str(), key, value, sizeof value, 0);
    return r > 0 ? std::string(value) : "<" + std::to_string(r) + ">";
}

// Old contents, one key rewritten, the exact new contents.
struct RewriteCase {
    const char *name;
    const char *before;
    const char *key;
    const char *value;
    // A null format gives the default key=value line; otherwise it is a printf format taking the
    // key, then the value, e.g. "%s=\"%s\"\n" writes k="v".
    const char *format;
    const char *after;
};

// Prints a case by its name in gtest output.
void PrintTo(const RewriteCase &c, std::ostream *os)
{
    *os << c.name;
}

class SetKeyValue : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(SetKeyValue, RewritesOnlyTheEntry)
{
    const RewriteCase &c = GetParam();
    testkit::TempDir dir;
    const std::string path = dir.file("conf");
    testkit::WriteFile(path, c.before);
    // A sentinel set before the call and still present afterwards shows that a successful rewrite
    // records no error.
    QLIBCErrorSet(0x1234, "sentinel", 1);
    ASSERT_EQ(QLIBCFileSetKeyValue(path.c_str(), c.key, c.value, c.format), 1);
    EXPECT_EQ(testkit::ReadFile(path), c.after);
    EXPECT_EQ(QLIBCErrorGetCode(), 0x1234) << "success records nothing";
    // The rewrite writes its new contents elsewhere, so the directory must hold only "conf" once
    // the call returns.
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"conf"}) << "no temporary file left";
    // A caller's format decides the shape of the line, so the value is read back only for the
    // default key=value form.
    if (!c.format) {
        EXPECT_EQ(ReadBack(path, c.key), c.value) << "the entry reads back";
    }
}

// Traces: "  key  = old\n" becomes "  key  =new\n", so the key text up to "=" is kept as written
// and the format adds the rest. "k=1\nx=0\nk=2\n" becomes "k=3\nx=0\n": the first entry is
// replaced and later ones dropped. A missing key is appended, after a "\n" is added to a last line
// that lacks one. A value of "%s%n" is written as text.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetKeyValue,
    ::testing::Values(
        RewriteCase{"KeepsKeyTextAsWritten", "  key  = old\n", "key", "new", nullptr,
                    "  key  =new\n"},
        RewriteCase{"DropsLaterDuplicates", "k=1\nx=0\nk=2\n", "k", "3", nullptr, "k=3\nx=0\n"},
        RewriteCase{"KeepsEveryOtherLine",
                    "# comment\n;other\n[section]\n\n  #k=7\na=1\r\nk=old\nz = \"q\"", "k", "v",
                    nullptr, "# comment\n;other\n[section]\n\n  #k=7\na=1\r\nk=v\nz = \"q\""},
        RewriteCase{"AppendsAfterLineWithoutLineFeed", "a=1", "b", "2", nullptr, "a=1\nb=2\n"},
        RewriteCase{"AppendsToEmptyFile", "", "b", "2", nullptr, "b=2\n"},
        RewriteCase{"AppendsAfterLastLine", "a=1\n", "b", "2", nullptr, "a=1\nb=2\n"},
        RewriteCase{"CommentedKeyIsNotReplaced", "#b=1\n", "b", "2", nullptr, "#b=1\nb=2\n"},
        RewriteCase{"QuotedKeyKept", "\"key\"=v\n", "key", "new", nullptr, "\"key\"=new\n"},
        RewriteCase{"CallersFormat", "k=old\n", "k", "v", "%s=\"%s\"\n", "k=\"v\"\n"},
        RewriteCase{"CallersFormatOnAppend", "a=1", "k", "v", "%s: %s\r\n", "a=1\nk: v\r\n"},
        RewriteCase{"PercentInValueIsText", "k=1\n", "k", "%s%n", nullptr, "k=%s%n\n"},
        RewriteCase{"EntryWithoutValueIsReplaced", "k=\n", "k", "v", nullptr, "k=v\n"},
        // The key text ends at the "=" after it, also when the line begins with "=" ...
        RewriteCase{"LeadingEqualsKeepsKey", "==key=v\n", "key", "new", nullptr, "==key=new\n"},
        // ... and a line without "=" keeps its key without its line end.
        RewriteCase{"BareKeyGetsValue", "key\r\nz=1\n", "key", "new", nullptr, "key=new\nz=1\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// Lines of 20000 and 9000 bytes are copied whole, and the last line keeps its missing line feed,
// because only an append adds one.
TEST(SetKeyValueLong, LinesOfAnyLengthAreCopied)
{
    testkit::TempDir dir;
    const std::string path = dir.file("conf");
    const std::string before =
        "x=" + std::string(20000, 'a') + "\nk=1\ny=" + std::string(9000, 'b');
    testkit::WriteFile(path, before);
    ASSERT_EQ(QLIBCFileSetKeyValue(path.c_str(), "k", "2", nullptr), 1);
    EXPECT_EQ(testkit::ReadFile(path),
              "x=" + std::string(20000, 'a') + "\nk=2\ny=" + std::string(9000, 'b'));
}

// A missing file is created holding only the entry, in the caller's format, with no other file
// left.
TEST(SetKeyValueCreate, MissingFileGetsTheOneEntry)
{
    testkit::TempDir dir;
    const std::string path = dir.file("update.message");
    ASSERT_EQ(QLIBCFileSetKeyValue(path.c_str(), "extramsg", "text", "%s=\"%s\"\n"), 1);
    EXPECT_EQ(testkit::ReadFile(path), "extramsg=\"text\"\n");
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"update.message"});
}

// The message file lives in world-writable /tmp and is written by root: a link planted there
// in place of a missing file must not make the rewrite create, or empty, the link's target.
TEST(SetKeyValueCreate, NeverCreatesThroughADanglingLink)
{
    // The call answers -1 with QLIB_ERR_OPEN_FAILED. The target does not appear, and the link
    // stays a link with nothing beside it.
    testkit::TempDir dir;
    const std::string target = dir.file("elsewhere");
    const std::string link = dir.file("update.message");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    QLIBCErrorSet(0x1234, "sentinel", 1);
    EXPECT_EQ(QLIBCFileSetKeyValue(link.c_str(), "extramsg", "text", "%s=\"%s\"\n"), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_OPEN_FAILED);
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "the link's target was created";
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"update.message"});
}

// A FIFO planted under the file's name has no writer: opening it to read the old entries must
// not wait for one. The child's alarm only ends a hung run; nothing here is timed.
TEST(SetKeyValueCreate, NeverWaitsOnAFifo)
{
    // The FIFO is replaced by a regular file holding the default-format entry; running the call in
    // a child lets the alarm end a blocking open.
    testkit::TempDir dir;
    const std::string path = dir.file("update.message");
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    const std::string answer = testkit::InChild([&] {
        alarm(30);
        return std::to_string(QLIBCFileSetKeyValue(path.c_str(), "extramsg", "text", nullptr));
    });
    ASSERT_EQ(answer, "1");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode)) << "the FIFO is still there";
    EXPECT_EQ(testkit::ReadFile(path), "extramsg=text\n");
}

// A directory as the path and a missing parent both fail like an unopenable file, and the real
// file keeps "k=1\n".
TEST(SetKeyValueFails, ArgumentsDirectoryAndMissingParent)
{
    testkit::TempDir dir;
    const std::string path = dir.file("conf");
    testkit::WriteFile(path, "k=1\n");
    struct Case {
        const char *file;
        const char *key;
        const char *value;
        int code;
    } cases[] = {
        {nullptr, "k", "v", QLIB_ERR_BAD_PARAMETERS},
        {path.c_str(), nullptr, "v", QLIB_ERR_BAD_PARAMETERS},
        {path.c_str(), "k", nullptr, QLIB_ERR_BAD_PARAMETERS},
        // An empty key would match, and drop, every blank line.
        {path.c_str(), "", "v", QLIB_ERR_BAD_PARAMETERS},
        {dir.path().c_str(), "k", "v", QLIB_ERR_OPEN_FAILED},
        {"/nonexistent-dir/conf", "k", "v", QLIB_ERR_OPEN_FAILED},
    };
    // Each case starts from the sentinel, so the code compared is the one this call recorded;
    // every failure names file_set_key_value.cpp.
    for (const Case &c : cases) {
        QLIBCErrorSet(0x1234, "sentinel", 1);
        EXPECT_EQ(QLIBCFileSetKeyValue(c.file, c.key, c.value, nullptr), -1)
            << (c.file ? c.file : "null");
        EXPECT_EQ(QLIBCErrorGetCode(), c.code) << (c.file ? c.file : "null");
        EXPECT_STREQ(QLIBCErrorGetFile(), "file_set_key_value.cpp");
    }
    EXPECT_EQ(testkit::ReadFile(path), "k=1\n");
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"conf"});
}

// Mounts and ownership need root; in CI they must be there.
#define REQUIRE_ROOT()                                                                             \
    do {                                                                                           \
        if (!testkit::CanChangeSystemState()) {                                                    \
            if (const char *ci = std::getenv("CI"); ci && std::string(ci) == "true")               \
                FAIL() << "CI runs as root";                                                       \
            GTEST_SKIP() << "needs root";                                                          \
        }                                                                                          \
    } while (0)

// The rewrite puts a new file in place of the old one, yet owner 1234, group 5678 and all 07777
// mode bits, setuid, setgid and sticky included, must come back as they were in each round.
TEST(SetKeyValueMetadata, KeepsOwnerGroupAndMode)
{
    REQUIRE_ROOT();
    testkit::TempDir dir;
    const std::string path = dir.file("conf");
    testkit::WriteFile(path, "a=1\nk=1\n");
    for (mode_t mode : {mode_t{0640}, mode_t{02640}, mode_t{04755}, mode_t{01600}}) {
        ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        ASSERT_EQ(QLIBCFileSetKeyValue(path.c_str(), "k", "2", nullptr), 1);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
        EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
    }
    EXPECT_EQ(testkit::ReadFile(path), "a=1\nk=2\n");
}

// An existing file the caller cannot read still holds entries: it must not be emptied.
TEST(SetKeyValueUnreadable, ExistingFileIsLeftAlone)
{
    REQUIRE_ROOT();
    testkit::TempDir dir;
    // User 65534 must be able to create and rename entries in the directory, so the only obstacle
    // left is the unreadable file.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string path = dir.file("conf");
    testkit::WriteFile(path, "a=1\nk=1\n");
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    // The caller may write the file but cannot read its old entries, so the call must fail instead
    // of writing a file without them.
    ASSERT_EQ(chmod(path.c_str(), 0200), 0); // writable, not readable, by its owner
    std::string answer = testkit::AsUser(65534, 65534, [&] {
        QLIBCErrorSet(0, nullptr, 0);
        int r = QLIBCFileSetKeyValue(path.c_str(), "k", "2", nullptr);
        char code[16];
        // "%#06x" gives "0x" and four zero-padded digits, e.g. 0x900 becomes "0x0900", so the code
        // travels back as text alongside the result.
        snprintf(code, sizeof code, "%#06x", QLIBCErrorGetCode());
        return std::to_string(r) + " " + code;
    });
    EXPECT_EQ(answer, "-1 0x0900");
    EXPECT_EQ(testkit::ReadFile(path), "a=1\nk=1\n");
}

// The rewrite fails at a chosen step on a file system made for it; the old file must stay
// byte-identical and no temporary file may remain.
struct MountFailCase {
    const char *name;
    // Picks how the file system is prepared before the rewrite.
    const char *how; // "readonly", "full", "busy"
    int code;
};

void PrintTo(const MountFailCase &c, std::ostream *os)
{
    *os << c.name;
}

class SetKeyValueMidway : public ::testing::TestWithParam<MountFailCase> {};

// Inside a private mount namespace, a tmpfs on mnt receives the file. It is then remounted
// read-only, filled up, or has the file bind-mounted onto itself, and the rewrite runs. The answer
// string carries the result, the error code, "same" or "changed", and any names left behind.
TEST_P(SetKeyValueMidway, LeavesOldFileAsItWas)
{
    REQUIRE_ROOT();
    const MountFailCase &c = GetParam();
    testkit::TempDir dir;
    const std::string mnt = dir.file("mnt");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    const std::string before = "a=1\nk=" + std::string(3000, 'o') + "\n# end\n";

    std::string answer = testkit::InPrivateMounts([&]() -> std::string {
        const std::string opts =
            std::string("size=") + (c.how == std::string("full") ? "16k" : "1m");
        if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, opts.c_str()) != 0)
            return std::string("mount: ") + std::strerror(errno);
        const std::string path = mnt + "/conf";
        testkit::WriteFile(path, before);
        if (c.how == std::string("readonly")) {
            if (mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                return std::string("remount: ") + std::strerror(errno);
        } else if (c.how == std::string("full")) {
            std::ofstream fill(mnt + "/fill", std::ios::binary);
            const std::string block(1024, 'f');
            // Writes 1 KiB blocks until a write or a flush fails, which leaves the file system
            // with no free space.
            while (fill.write(block.data(), block.size()) && fill.flush()) {
            }
        } else if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return std::string("bind: ") + std::strerror(errno);
        }
        QLIBCErrorSet(0, nullptr, 0);
        // The 5000-byte value makes the new contents larger than the old 3000-byte entry, so on
        // the full file system writing them fails.
        int r = QLIBCFileSetKeyValue(path.c_str(), "k", std::string(5000, 'n').c_str(), nullptr);
        char code[16];
        snprintf(code, sizeof code, "%#06x", QLIBCErrorGetCode());
        std::string left;
        // Any name other than the file and the filler is left over from the rewrite.
        for (const std::string &n : Names(mnt))
            if (n != "conf" && n != "fill")
                left += " " + n;
        return std::to_string(r) + " " + code +
               (testkit::ReadFile(path) == before ? " same" : " changed") +
               (left.empty() ? "" : " left:" + left);
    });
    // An answer starting "no-namespace:" means the private mounts could not be set up, and the
    // test fails with that text rather than comparing it.
    if (answer.rfind("no-namespace:", 0) == 0)
        FAIL() << answer;
    char code[16];
    snprintf(code, sizeof code, "%#06x", c.code);
    // E.g. "-1 0x... same": failure, the expected code, the old bytes intact and no leftover
    // names.
    EXPECT_EQ(answer, "-1 " + std::string(code) + " same");
}

// Each way of failing maps to the error recorded at the step that fails: open, write or rename.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetKeyValueMidway,
    ::testing::Values(MountFailCase{"ReadOnlyFileSystem", "readonly", QLIB_ERR_OPEN_FAILED},
                      MountFailCase{"FullFileSystem", "full", QLIB_ERR_WRITE_FAILED},
                      MountFailCase{"TargetIsAMountPoint", "busy", QLIB_ERR_RENAME_FAILED}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
