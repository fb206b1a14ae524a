// Appends that fail, and appends to devices. The log is opened to be created, so a fault in that
// open could remove /dev/full or /dev/null and put a file in its place: here they are the
// sandbox's own nodes.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "qlibc.h"
#include "sandbox.hpp"
#include "testkit.hpp"

namespace {

// The device node itself, which no write to the device may remove or replace.
struct Node {
    explicit Node(const std::string &path)
    {
        struct stat st;
        ok = ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
        ino = ok ? st.st_ino : 0;
        rdev = ok ? st.st_rdev : 0;
    }
    bool operator==(const Node &o) const { return ok && o.ok && ino == o.ino && rdev == o.rdev; }
    bool ok;
    ino_t ino;
    dev_t rdev;
};

struct FailCase {
    const char *name;
    bool nullPath;
    bool nullText;
    const char *path; // relative to a temp dir unless absolute
    int code;
};

void PrintTo(const FailCase &c, std::ostream *os)
{
    *os << c.name;
}

class ErrorLogFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(ErrorLogFailure, RecordsItsCode)
{
    SANDBOX_REQUIRED();
    const FailCase &c = GetParam();
    testkit::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("adir").c_str(), 0755), 0);
    std::string path = c.path[0] == '/' ? c.path : dir.file(c.path);
    const Node before(path);
    QLIBCErrorSet(0x1234, "sentinel", -5);
    EXPECT_EQ(QLIBCErrorLogSet(c.nullPath ? nullptr : path.c_str(), c.nullText ? nullptr : "t"),
              -1);
    EXPECT_EQ(QLIBCErrorGetCode(), c.code);
    EXPECT_STREQ(QLIBCErrorGetFile(), "error_log_set.cpp");
    EXPECT_GT(QLIBCErrorGetLine(), 0);
    if (before.ok) {
        EXPECT_TRUE(Node(path) == before) << path << " is no longer the device it was";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorLogFailure,
    ::testing::Values(FailCase{"NullPath", true, false, "x", QLIB_ERR_BAD_PARAMETERS},
                      FailCase{"NullText", false, true, "x", QLIB_ERR_BAD_PARAMETERS},
                      FailCase{"MissingDirectory", false, false, "no/such/log",
                               QLIB_ERR_OPEN_FAILED},
                      FailCase{"PathIsADirectory", false, false, "adir", QLIB_ERR_OPEN_FAILED},
                      // The data cannot land: this must not be answered with success.
                      FailCase{"DeviceFull", false, false, "/dev/full", QLIB_ERR_WRITE_FAILED}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ErrorLogSet, SpecialFileWithoutFsyncIsFine)
{
    SANDBOX_REQUIRED();
    const Node before("/dev/null");
    ASSERT_TRUE(before.ok);
    // fsync fails with EINVAL on /dev/null; the append itself succeeded.
    EXPECT_EQ(QLIBCErrorLogSet("/dev/null", "dropped"), 0);
    EXPECT_TRUE(Node("/dev/null") == before) << "/dev/null is no longer the device it was";
}

} // namespace
