/*
 * Checks QLIBCFileCheckKeyValue, which reads one key from a config file and compares its value
 * with an expected one, ignoring case. Each row writes a file, or none, and expects one of three
 * results: 1 when the values are equal; 0 when they differ, when the file is missing or when the
 * value is too long to read; and the caller's default when the key is absent or its value is
 * empty. The last test passes null arguments.
 */
#include <gtest/gtest.h>

#include <string>

#include "qlibc.h"
#include "testkit.hpp"

namespace {

struct CheckCase {
    const char *name;
    std::string contents; // "<missing>": no file at all
    std::string expected;
    int result;
};

void PrintTo(const CheckCase &c, std::ostream *os)
{
    *os << c.name;
}

class CheckKeyValue : public ::testing::TestWithParam<CheckCase> {};

// Neither 0 nor 1, so a returned default cannot be mistaken for the result of a comparison.
constexpr int kDefault = 7;

TEST_P(CheckKeyValue, ComparesIgnoringCase)
{
    const CheckCase &c = GetParam();
    testkit::TempDir dir;
    const std::string path = dir.file("qeltinfo.conf");
    if (c.contents != "<missing>")
        testkit::WriteFile(path, c.contents);
    EXPECT_EQ(QLIBCFileCheckKeyValue(path.c_str(), "key", c.expected.c_str(), kDefault), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckKeyValue,
    ::testing::Values(
        CheckCase{"EqualIgnoringCase", "key=YES\n", "yes", 1},
        CheckCase{"Differs", "key=no\n", "yes", 0},
        CheckCase{"LongerValueDiffers", "key=yess\n", "yes", 0},
        CheckCase{"QuotedValue", "key=\"Yes\"\n", "yes", 1},
        CheckCase{"AbsentGivesDefault", "other=yes\n", "yes", kDefault},
        CheckCase{"NoValueGivesDefault", "key=\n", "yes", kDefault},
        CheckCase{"EmptyValueIsCompared", "key=\"\"\n", "", 1},
        CheckCase{"MissingFileGivesZero", "<missing>", "yes", 0},
        CheckCase{"Value511Fits", "key=" + std::string(511, 'a') + "\n", std::string(511, 'A'), 1},
        CheckCase{"Value512IsUnreadable", "key=" + std::string(512, 'a') + "\n", "a", 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CheckKeyValueRefuses, NullArguments)
{
    QLIBCErrorSet(0x1234, "sentinel", 1);
    // The sentinel is replaced, so a refusal records its own code and file.
    EXPECT_EQ(QLIBCFileCheckKeyValue("/nonexistent", "k", nullptr, kDefault), 0);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    EXPECT_STREQ(QLIBCErrorGetFile(), "file_check_key_value.cpp");
    EXPECT_EQ(QLIBCFileCheckKeyValue(nullptr, "k", "v", kDefault), 0);
    EXPECT_EQ(QLIBCFileCheckKeyValue("/nonexistent", nullptr, "v", kDefault), 0);
}

} // namespace
