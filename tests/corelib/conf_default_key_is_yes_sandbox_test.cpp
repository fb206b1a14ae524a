// The capability flags of "/etc.defaults/qeltinfo.conf". The cached answers live for the
// process, so every case asks in a fresh child.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unistd.h>

#include "child.hpp"
#include "qlibc.h"
#include "sandbox.hpp"

namespace {

constexpr char kInfo[] = "/etc.defaults/qeltinfo.conf";

void SetInfo(const std::optional<std::string> &contents)
{
    unlink(kInfo);
    if (contents)
        sandbox::WriteFile(kInfo, *contents);
}

// "<QLIBCConfDefaultKeyIsYes("supportraid")> <raid> <usbkorvane> <uart2>"
std::string AskAll()
{
    return std::to_string(QLIBCConfDefaultKeyIsYes("supportraid")) + " " +
           std::to_string(QLIBCConfSupportRaid()) + " " + std::to_string(QLIBCConfIsUsbkorvane()) +
           " " + std::to_string(QLIBCConfSupportUart2());
}

struct ValueCase {
    const char *name;
    std::optional<std::string> value; // nullopt: the keys are absent
    bool fileMissing;
    const char *expected;
};

void PrintTo(const ValueCase &c, std::ostream *os)
{
    *os << c.name;
}

class ConfFlags : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ConfFlags, AnswerTheValue)
{
    const ValueCase &c = GetParam();
    if (c.fileMissing) {
        SetInfo(std::nullopt);
    } else if (c.value) {
        const std::string v = *c.value;
        SetInfo("unique=\"x\"\nsupportraid=" + v + "\nusbkorvane=" + v + "\nsupportuart2=" + v +
                "\n");
    } else {
        SetInfo("unique=\"x\"\n");
    }
    EXPECT_EQ(testkit::InChild(AskAll), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfFlags,
    ::testing::Values(
        // The second serial port wants exactly "yes"; the others ignore case.
        ValueCase{"Capitals", "YES", false, "1 1 1 0"}, ValueCase{"Lower", "yes", false, "1 1 1 1"},
        ValueCase{"Mixed", "Yes", false, "1 1 1 0"}, ValueCase{"Longer", "yess", false, "0 0 0 0"},
        // Five characters do not fit the reader's five bytes, even though they begin with yes.
        ValueCase{"FiveCharacters", "yes!!", false, "0 0 0 0"},
        ValueCase{"QuotedAndPadded", " \"yes\" ", false, "1 1 1 1"},
        ValueCase{"No", "no", false, "0 0 0 0"}, ValueCase{"Empty", "", false, "0 0 0 0"},
        ValueCase{"Absent", std::nullopt, false, "0 0 0 0"},
        ValueCase{"FileMissing", std::nullopt, true, "0 0 0 0"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ConfFlags, NullKeyIsNo)
{
    EXPECT_EQ(QLIBCConfDefaultKeyIsYes(nullptr), 0);
}

TEST(ConfFlags, FirstAnswerHoldsForTheProcess)
{
    unlink("/tmp/.dualhead");
    unlink("/tmp/.not.dualhead");
    const std::string yes = "supportraid=yes\nusbkorvane=yes\nsupportuart2=yes\n"
                            "support_dual_head=yes\n";
    SetInfo(yes);
    const std::string answers = testkit::InChild([] {
        std::string out = AskAll() + " " + std::to_string(QLIBCConfSupportDualHead());
        SetInfo("supportraid=no\nusbkorvane=no\nsupportuart2=no\nsupport_dual_head=no\n");
        unlink("/tmp/.dualhead");
        // Only the uncached question sees the new file.
        out += " / " + AskAll() + " " + std::to_string(QLIBCConfSupportDualHead());
        return out;
    });
    EXPECT_EQ(answers, "1 1 1 1 1 / 0 1 1 1 1");

    // A first call that found no file keeps its 0 after the file appears.
    SetInfo(std::nullopt);
    const std::string late = testkit::InChild([&] {
        std::string out = AskAll();
        SetInfo(yes);
        return out + " / " + AskAll();
    });
    EXPECT_EQ(late, "0 0 0 0 / 1 0 0 0");
}

} // namespace
