/*
 * Tests QLIBCFileEnumDir, which appends the names of a directory's entries to a STR_LIST, filtered
 * by type flags and a name pattern, and returns the list's item count. A fixture fills one
 * temporary directory with many kinds of entry: regular files, a directory, a FIFO, symlinks to a
 * file, to a directory and to nothing, a bound Unix socket and, where permitted, a character
 * device. List runs the call through a CheckedList and sorts the names. Other tests cover
 * appending after existing items, failing calls and an entry whose full path would not fit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "list_check.hpp"
#include "qlibc.h"
#include "testkit.hpp"

namespace {

using Names = std::vector<std::string>;

// One directory holding every kind of entry the lister must tell apart.
class FileEnumDirFixture : public ::testing::Test {
  protected:
    void SetUp() override
    {
        const std::string d = dir_.path().string();
        ASSERT_EQ(mkdir((d + "/dir").c_str(), 0755), 0);
        testkit::WriteFile(d + "/file", "x");
        // Names starting with '#' and ';': an empty pattern drops them, while a null pattern keeps
        // them.
        testkit::WriteFile(d + "/#x", "x");
        testkit::WriteFile(d + "/;y", "x");
        ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);
        ASSERT_EQ(symlink("file", (d + "/link-to-file").c_str()), 0);
        ASSERT_EQ(symlink("dir", (d + "/link-to-dir").c_str()), 0);
        ASSERT_EQ(symlink("nowhere", (d + "/broken").c_str()), 0);
        sock_ = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(sock_, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string sockPath = d + "/sock";
        // Strictly less, since sun_path also needs the terminating NUL that the zeroed addr
        // supplies.
        ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
        std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
        ASSERT_EQ(bind(sock_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        // A device node needs root; where it cannot be made the other kinds still show the rule.
        (void)mknod((d + "/dev").c_str(), S_IFCHR | 0600, makedev(1, 3));
    }
    void TearDown() override
    {
        if (sock_ >= 0)
            close(sock_);
    }

    Names List(const char *szPattern, int flags, int *pResult = nullptr)
    {
        testkit::CheckedList list;
        const int r = QLIBCFileEnumDir(dir_.path().c_str(), szPattern, list.addr(), flags);
        list.Check("QLIBCFileEnumDir");
        if (pResult)
            *pResult = r;
        // The return is the list's whole item count, which equals the number of names appended
        // because the list starts empty.
        EXPECT_EQ(r, list->nItem);
        Names names = list.Items();
        std::sort(names.begin(), names.end());
        return names;
    }

    testkit::TempDir dir_;
    // Stays -1 until the socket is opened, so TearDown closes only a real descriptor.
    int sock_ = -1;
};

TEST_F(FileEnumDirFixture, TypesAndPatterns)
{
    // With no type flag or with both, only regular files and directories are listed, links
    // followed: the FIFO, socket, device and broken link never show. A pattern with no position
    // flag matches anywhere, P and S anchor it, and without N, "FI" matches nothing.
    const int R = QLIB_FILE_TYPE_REG, D = QLIB_FILE_TYPE_DIR;
    const int P = QLIB_FILE_MATCH_PREFIX, S = QLIB_FILE_MATCH_SUFFIX, N = QLIB_FILE_MATCH_NOCASE;
    struct {
        const char *name;
        const char *pattern;
        int flags;
        Names expected;
    } cases[] = {
        {"AllNamesNoType", nullptr, 0, {"#x", ";y", "dir", "file", "link-to-dir", "link-to-file"}},
        {"BothTypes", nullptr, R | D, {"#x", ";y", "dir", "file", "link-to-dir", "link-to-file"}},
        {"Regular", nullptr, R, {"#x", ";y", "file", "link-to-file"}},
        {"Directories", nullptr, D, {"dir", "link-to-dir"}},
        {"EmptyPatternDropsComments", "", 0, {"dir", "file", "link-to-dir", "link-to-file"}},
        {"Anywhere", "to", 0, {"link-to-dir", "link-to-file"}},
        {"NoCasePrefix", "FI", N | P, {"file"}},
        {"Suffix", "file", S | R, {"file", "link-to-file"}},
        {"CaseCounts", "FI", P, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(List(c.pattern, c.flags), c.expected) << c.name;
}

TEST_F(FileEnumDirFixture, AppendsAfterExistingItems)
{
    testkit::CheckedList list;
    ASSERT_EQ(list.Append("kept"), 0);
    // "kept" plus the two entries matching "dir" (dir and link-to-dir) makes 3: the count includes
    // items the list already held, and "kept" stays first.
    EXPECT_EQ(QLIBCFileEnumDir(dir_.path().c_str(), "dir", list.addr(), QLIB_FILE_TYPE_DIR), 3);
    list.Check("QLIBCFileEnumDir");
    EXPECT_EQ(list.Items().at(0), "kept");
}

TEST(FileEnumDir, Failures)
{
    testkit::TempDir dir;
    const std::string file = dir.file("plain");
    testkit::WriteFile(file, "x");
    const std::string missing = dir.file("missing");
    testkit::CheckedList list;
    STR_LIST *none = nullptr;
    struct {
        const char *name;
        const char *szDir;
        STR_LIST **ppList;
        int flags;
        int code;
    } cases[] = {
        {"NullDir", nullptr, list.addr(), 0, QLIB_ERR_BAD_PARAMETERS},
        {"NullHandle", dir.path().c_str(), nullptr, 0, QLIB_ERR_BAD_PARAMETERS},
        {"NullList", dir.path().c_str(), &none, 0, QLIB_ERR_BAD_PARAMETERS},
        {"NegativeFlags", dir.path().c_str(), list.addr(), -1, QLIB_ERR_BAD_PARAMETERS},
        {"RegularFile", file.c_str(), list.addr(), 0, QLIB_ERR_OPEN_FAILED},
        {"Missing", missing.c_str(), list.addr(), 0, QLIB_ERR_OPEN_FAILED},
    };
    for (const auto &c : cases) {
        // Cleared first so a code left by an earlier row cannot pass for this row's; list.Check
        // and the final nItem of 0 show that no failing call adds anything.
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCFileEnumDir(c.szDir, nullptr, c.ppList, c.flags), -1) << c.name;
        list.Check(c.name);
        EXPECT_EQ(QLIBCErrorGetCode(), c.code) << c.name;
        EXPECT_STREQ(QLIBCErrorGetFile(), "file_enum_dir.cpp") << c.name;
    }
    EXPECT_EQ(list->nItem, 0);
}

TEST(FileEnumDir, EntryWhosePathDoesNotFitIsPassedOver)
{
    // A directory whose own path is 3999 bytes: "<dir>/<name>" of 4096 bytes or more would be
    // cut, and the cut path names the shorter regular file beside the long directory.
    testkit::TempDir base;
    std::string path = base.path().string();
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    while (path.size() < 3999) {
        // Components of at most 200 bytes are made relative to the open fd, so no call gets the
        // whole long path; the -1 leaves room for the slash. From length s, adding "/" and 3999 -
        // s - 1 bytes ends at exactly 3999.
        const size_t cch = std::min<size_t>(200, 3999 - path.size() - 1);
        const std::string part(cch, 'p');
        ASSERT_EQ(mkdirat(fd, part.c_str(), 0755), 0);
        int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        path += "/" + part;
    }
    ASSERT_EQ(path.size(), 3999u);
    // "<dir>/" plus the 95-byte name is 4095 bytes and fits; the 195-byte directory name gives
    // 4195, whose first 4095 bytes name the short file.
    const std::string shortName(95, 'x');
    const std::string longName = shortName + std::string(100, 'y');
    int file = openat(fd, shortName.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(file, 0);
    close(file);
    ASSERT_EQ(mkdirat(fd, longName.c_str(), 0755), 0);
    close(fd);

    testkit::CheckedList list;
    // Only regular files are asked for: a cut path would make the long directory count as the
    // short file a second time, giving 2.
    EXPECT_EQ(QLIBCFileEnumDir(path.c_str(), nullptr, list.addr(), QLIB_FILE_TYPE_REG), 1);
    list.Check("QLIBCFileEnumDir");
    EXPECT_EQ(list.Items(), Names{shortName});
}

} // namespace
