// HA answers from the marker files in /tmp and the two configuration keys.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "qelt.h"
#include "sandbox.hpp"

namespace {

bool IsRegular(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

struct HaCase {
    const char *name;
    bool running, notRunning, roleActive;
    const char *supportHa; // value of "support_ha", nullptr: absent
    const char *runHa;     // value of "runha", nullptr: absent
    int isRunning, isActive;
    bool notRunningAfter;
};
void PrintTo(const HaCase &c, std::ostream *os)
{
    *os << c.name;
}

class HaState : public testing::TestWithParam<HaCase> {};

TEST_P(HaState, AnswersFromMarkersThenKeys)
{
    const HaCase &c = GetParam();
    if (c.running)
        sandbox::WriteFile("/tmp/.ha.running", "");
    if (c.notRunning)
        sandbox::WriteFile("/tmp/.ha.not.running", "");
    if (c.roleActive)
        sandbox::WriteFile("/tmp/ha_role_active", "");
    sandbox::WriteFile("/etc.defaults/qeltinfo.conf",
                       c.supportHa ? "support_ha=\"" + std::string(c.supportHa) + "\"\n" : "\n");
    sandbox::WriteFile("/etc/qeltinfo.conf",
                       c.runHa ? "runha=" + std::string(c.runHa) + "\n" : "\n");
    EXPECT_EQ(QELTHAIsRunning(), c.isRunning);
    EXPECT_EQ(QELTHAIsActive(), c.isActive);
    EXPECT_EQ(IsRegular("/tmp/.ha.not.running"), c.notRunningAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HaState,
    testing::Values(
        HaCase{"BothMarkersMeanRunning", true, true, false, nullptr, nullptr, 1, 0, true},
        HaCase{"RunningAndActive", true, false, true, nullptr, nullptr, 1, 1, false},
        HaCase{"NotRunningMarkerWins", false, true, true, "yes", "yes", 0, 0, true},
        HaCase{"KeysSayRunning", false, false, true, "yes", "YES", 1, 1, false},
        HaCase{"SupportedButOff", false, false, false, "yes", nullptr, 0, 0, true},
        HaCase{"NotSupported", false, false, false, "no", "yes", 0, 0, true},
        HaCase{"ActiveRoleWithoutHa", false, false, true, nullptr, nullptr, 0, 0, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(HaState, NotRunningMarkerIsRememberedAfterTheKeysChange)
{
    sandbox::WriteFile("/etc.defaults/qeltinfo.conf", "support_ha=yes\n");
    EXPECT_EQ(QELTHAIsRunning(), 0);
    ASSERT_TRUE(IsRegular("/tmp/.ha.not.running"));
    sandbox::WriteFile("/etc/qeltinfo.conf", "runha=yes\n");
    EXPECT_EQ(QELTHAIsRunning(), 0);
    ASSERT_EQ(unlink("/tmp/.ha.not.running"), 0);
    EXPECT_EQ(QELTHAIsRunning(), 1);
}

TEST(HaState, MarkerThatIsNotARegularFileDoesNotCount)
{
    ASSERT_EQ(mkdir("/tmp/.ha.running", 0755), 0);
    EXPECT_EQ(QELTHAIsRunning(), 0);
}

} // namespace
