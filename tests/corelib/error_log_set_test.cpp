#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "qlibc.h"
#include "testkit.hpp"

namespace {

// Each row appends its texts, in order, to a fresh file and expects its exact contents.
struct AppendCase {
    const char *name;
    std::vector<const char *> texts;
    std::string expected;
};

void PrintTo(const AppendCase &c, std::ostream *os)
{
    *os << c.name;
}

class ErrorLogAppend : public ::testing::TestWithParam<AppendCase> {};

TEST_P(ErrorLogAppend, WritesTextAndOneLineEnd)
{
    testkit::TempDir dir;
    const std::string path = dir.file("update.log");
    for (const char *text : GetParam().texts)
        ASSERT_EQ(QLIBCErrorLogSet(path.c_str(), text), 0);
    EXPECT_EQ(testkit::ReadFile(path), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorLogAppend,
    ::testing::Values(AppendCase{"CreatesMissingFile", {"abc"}, "abc\n"},
                      AppendCase{"EmptyTextIsALineEnd", {"abc", ""}, "abc\n\n"},
                      AppendCase{"TrailingLineEndIsDoubled", {"x\n"}, "x\n\n"},
                      AppendCase{"PercentIsLiteral", {"%d%s%n%%"}, "%d%s%n%%\n"},
                      AppendCase{"AppendsInOrder", {"one", "two"}, "one\ntwo\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ErrorLogSet, KeepsExistingContents)
{
    testkit::TempDir dir;
    const std::string path = dir.file("log");
    testkit::WriteFile(path, "before\n");
    ASSERT_EQ(QLIBCErrorLogSet(path.c_str(), "after"), 0);
    EXPECT_EQ(testkit::ReadFile(path), "before\nafter\n");
}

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
    const FailCase &c = GetParam();
    testkit::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("adir").c_str(), 0755), 0);
    std::string path = c.path[0] == '/' ? c.path : dir.file(c.path);
    QLIBCErrorSet(0x1234, "sentinel", -5);
    EXPECT_EQ(QLIBCErrorLogSet(c.nullPath ? nullptr : path.c_str(), c.nullText ? nullptr : "t"),
              -1);
    EXPECT_EQ(QLIBCErrorGetCode(), c.code);
    EXPECT_STREQ(QLIBCErrorGetFile(), "error_log_set.cpp");
    EXPECT_GT(QLIBCErrorGetLine(), 0);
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
    // fsync fails with EINVAL on /dev/null; the append itself succeeded.
    EXPECT_EQ(QLIBCErrorLogSet("/dev/null", "dropped"), 0);
}

} // namespace
