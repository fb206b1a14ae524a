// HA answers from the marker files in /tmp and the two configuration keys.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "child.hpp"
#include "qelt.h"
#include "sandbox.hpp"

namespace {

// Counts only regular files, so a directory or missing path at a marker's name is false.
bool IsRegular(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The three booleans create the markers before the calls. isRunning and isActive are the expected
// answers, and notRunningAfter says whether "/tmp/.ha.not.running" must exist after the calls.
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
    // Both configuration files are always written; an absent key leaves a file holding only a
    // newline.
    sandbox::WriteFile("/etc.defaults/qeltinfo.conf",
                       c.supportHa ? "support_ha=\"" + std::string(c.supportHa) + "\"\n" : "\n");
    sandbox::WriteFile("/etc/qeltinfo.conf",
                       c.runHa ? "runha=" + std::string(c.runHa) + "\n" : "\n");
    EXPECT_EQ(QELTHAIsRunning(), c.isRunning);
    EXPECT_EQ(QELTHAIsActive(), c.isActive);
    EXPECT_EQ(IsRegular("/tmp/.ha.not.running"), c.notRunningAfter);
}

// A running marker outweighs a not-running one. A not-running marker outweighs both keys. "YES"
// counts for runha. Active also needs running, and each case that ends not running leaves the
// not-running marker behind.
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

// Once a call creates the not-running marker, later key changes are ignored until the marker is
// removed.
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

// /tmp may hand write on new files to a user, or to everyone, by a default ACL; the marker is
// still made with its own mode under the umask, root's alone to write.
TEST(HaState, NotRunningMarkerUnderADefaultAclIsRootsAlone)
{
    // Two uids, so both a user named in the ACL and a user it does not name are tried.
    constexpr uid_t kUser = 1000, kOtherUser = 2000; // local users of the appliance, not root
    const std::vector<sandbox::AclEntry> othersWrite = {
        {sandbox::kAclUserObj, 7}, {sandbox::kAclGroupObj, 5}, {sandbox::kAclOther, 7}};
    const struct {
        const char *name;
        std::vector<sandbox::AclEntry> acl;
    } cases[] = {{"ForAUser", sandbox::UserWritesAcl(kUser)}, {"ForOthers", othersWrite}};
    // The umask is set to 022 so the expected 0644 is fixed, and it is restored after the loop.
    const mode_t oldMask = umask(022);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::SetDefaultAcl("/tmp", c.acl);
        EXPECT_EQ(QELTHAIsRunning(), 0);
        struct stat st;
        ASSERT_EQ(lstat("/tmp/.ha.not.running", &st), 0);
        // The group bits show the mask of an ACL the file took over.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        for (const uid_t uid : {kUser, kOtherUser}) {
            // Runs the lambda as the given uid and gid and returns its result: the outcome of
            // opening the marker for writing.
            const std::string opened = testkit::AsUser(uid, uid, [] {
                const int fd = open("/tmp/.ha.not.running", O_WRONLY | O_CLOEXEC);
                if (fd >= 0)
                    close(fd);
                return fd >= 0 ? std::string("opened for writing") : std::strerror(errno);
            });
            EXPECT_EQ(opened, std::strerror(EACCES)) << "as user " << uid;
        }
        // The marker is removed so the next ACL case creates it afresh.
        ASSERT_EQ(unlink("/tmp/.ha.not.running"), 0);
    }
    umask(oldMask);
}

TEST(HaState, MarkerThatIsNotARegularFileDoesNotCount)
{
    // A directory at the running marker's path does not count as running.
    ASSERT_EQ(mkdir("/tmp/.ha.running", 0755), 0);
    EXPECT_EQ(QELTHAIsRunning(), 0);
}

} // namespace
