// Appends to logs in temporary directories. The failures, one of which writes to /dev/full, and
// the append to /dev/null run in the sandbox (error_log_set_sandbox_test.cpp).
#include <gtest/gtest.h>

#include <string>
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

} // namespace
