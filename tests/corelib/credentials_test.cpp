/*
 * Tests the credential switch functions. Each case runs in a forked child via testkit::InChild and
 * reports each call's return value (1 on success, 0 on failure) and the uid and gid triples that
 * Ids prints. A switch asked to be effective-only changes only the middle value of each triple,
 * and it can later be reset to another user. A full switch changes all three values and then
 * refuses every reset. When switching by executable, the file's owner names the user, and only a
 * file group of 1 makes the switch effective-only; failures are logged to syslog and leave the ids
 * as they were.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "child.hpp"
#include "proc_child.hpp"
#include "qlibc.h"
#include "syslog_capture.hpp"
#include "testkit.hpp"

using proctest::Ids;

namespace {

// Users of every Debian system: daemon 1:1, bin 2:2. 54321 has no record.
constexpr uid_t kNoRecord = 54321;

// Each case runs in a child of its own: a full switch cannot be undone.
TEST(Credentials, EffectiveOnlySwitchCanBeResetToAnotherUser)
{
    // true asks for effective-only: the middle values become daemon's 1, then the reset moves them
    // to bin's 2, while the outer values stay root's 0.
    std::string text = testkit::InChild([] {
        std::string out;
        out += "apply=" + std::to_string(ApplyCredentialsByName(std::string("daemon"), true));
        out += " " + Ids() + "\n";
        out += "reset=" + std::to_string(ResetCredentialsByName("bin", true));
        out += " " + Ids() + "\n";
        return out;
    });
    EXPECT_EQ(text, "apply=1 u=0,1,0 g=0,1,0\n"
                    "reset=1 u=0,2,0 g=0,2,0\n");
}

TEST(Credentials, FullSwitchRefusesEveryReset)
{
    testkit::TempDir dir;
    std::string text = testkit::InChild([&dir] {
        std::string out;
        testkit::SyslogCapture log;
        out += log.error();
        // false asks for the full switch to bin, so all three values of each triple become 2.
        out += "apply=" + std::to_string(ApplyCredentialsByName("bin", false));
        out += " " + Ids() + "\n";
        struct passwd *pw = getpwnam("daemon");
        // All three reset forms return 0 and log their own refusal, and the ids stay at 2.
        out += std::to_string(ResetCredentials(*pw, true));
        out += std::to_string(ResetCredentialsByName("daemon", true));
        out += std::to_string(ResetCredentialsByExecutable(dir.path().string(), true));
        out += " " + Ids() + "\n";
        // No longer root: even the groups cannot be set.
        out += std::to_string(ApplyCredentialsByName("daemon", true)) + "\n";
        out += log.take();
        return out;
    });
    // find is used instead of equality because the captured log lines are appended to the same
    // text.
    EXPECT_NE(text.find("apply=1 u=2,2,2 g=2,2,2\n000 u=2,2,2 g=2,2,2\n0\n"), std::string::npos)
        << text;
    for (const char *msg : {"ERROR: You shall not pass by ResetCredentials!\n",
                            "ERROR: You shall not pass by ResetCredentialsByName!\n",
                            "ERROR: You shall not pass by ResetCredentialsByExecutable!\n",
                            "ERROR: initgroups(daemon, 1) [Operation not permitted]\n"})
        EXPECT_NE(text.find(msg), std::string::npos) << msg << " not in\n" << text;
    EXPECT_NE(text.find("<35>"), std::string::npos) << "not LOG_AUTH|LOG_ERR:\n" << text;
}

// The owner decides the user; only the file's own group 1 makes the switch effective-only
// (not the uid, not the owner's primary group).
struct FileCase {
    const char *name;
    uid_t uid;
    gid_t gid;
    const char *expected;
};

void PrintTo(const FileCase &c, std::ostream *os)
{
    *os << c.name;
}

class CredentialsByExecutable : public ::testing::TestWithParam<FileCase> {};

TEST_P(CredentialsByExecutable, OwnerAndGroupDecide)
{
    const FileCase &c = GetParam();
    testkit::TempDir dir;
    const std::string file = dir.file("program");
    testkit::WriteFile(file, "");
    // Giving the file to other owners needs root; the 0 ids in the expectations show the child
    // starts as root.
    ASSERT_EQ(chown(file.c_str(), c.uid, c.gid), 0);
    std::string text = testkit::InChild([&file] {
        std::string out;
        testkit::SyslogCapture log;
        out += log.error();
        out += std::to_string(ApplyCredentialsByExecutable(file.c_str(), true));
        out += " " + Ids() + "\n" + log.take();
        return out;
    });
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
}

// uid 1 with group 2 gives a full switch, so the owner daemon's own primary group 1 does not
// count. uid 2 with group 1 gives an effective-only switch to bin. An owner with no passwd record
// fails with 0 and logs at LOG_AUTH|LOG_ERR.
INSTANTIATE_TEST_SUITE_P(
    Cases, CredentialsByExecutable,
    ::testing::Values(FileCase{"GroupOneIsEffectiveOnly", 1, 1, "1 u=0,1,0 g=0,1,0\n"},
                      FileCase{"GroupRootIsFull", 1, 0, "1 u=1,1,1 g=1,1,1\n"},
                      FileCase{"OwnersPrimaryGroupDoesNotCount", 1, 2, "1 u=1,1,1 g=1,1,1\n"},
                      FileCase{"UidDoesNotCount", 2, 1, "1 u=0,2,0 g=0,2,0\n"},
                      FileCase{"OtherUserFull", 2, 2, "1 u=2,2,2 g=2,2,2\n"},
                      FileCase{"OwnerWithoutRecord", kNoRecord, 1, "0 u=0,0,0 g=0,0,0\n<35>"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Credentials, FailuresAreLoggedAndChangeNothing)
{
    testkit::TempDir dir;
    const std::string file = dir.file("program");
    testkit::WriteFile(file, "");
    // The owner has no record, so the stat succeeds and the user lookup is what fails.
    ASSERT_EQ(chown(file.c_str(), kNoRecord, 0), 0);
    const std::string missing = dir.file("missing");
    std::string text = testkit::InChild([&] {
        std::string out;
        testkit::SyslogCapture log;
        out += log.error();
        out += std::to_string(ApplyCredentialsByExecutable(file, true));
        out += std::to_string(ApplyCredentialsByExecutable(missing.c_str(), false));
        // The casts select the const char * overloads, so their null checks are the ones reached.
        out += std::to_string(ApplyCredentialsByExecutable(static_cast<const char *>(nullptr), 1));
        out += std::to_string(ApplyCredentialsByName("no_such_user_here", true));
        out += std::to_string(ApplyCredentialsByName(static_cast<const char *>(nullptr), true));
        out += std::to_string(ResetCredentialsByName(static_cast<const char *>(nullptr), true));
        out += " " + Ids() + "\n" + log.take();
        return out;
    });
    // Six zeros: every call failed, and the ids are still root's.
    EXPECT_NE(text.find("000000 u=0,0,0 g=0,0,0\n"), std::string::npos) << text;
    for (const std::string &msg :
         {std::string("ERROR: getpwuid(54321) [UID not found]\n"),
          "ERROR: stat(" + missing + ") [No such file or directory]\n",
          std::string("ERROR: path shall NOT be NULL\n"),
          std::string("ERROR: getpwnam(no_such_user_here) [Name not found]\n"),
          std::string("ERROR: user shall NOT be NULL\n")})
        EXPECT_NE(text.find(msg), std::string::npos) << msg << " not in\n" << text;
}

// With links followed the target's owner counts, else the link's own.
TEST(Credentials, LinkOwnerOrTargetOwner)
{
    testkit::TempDir dir;
    const std::string target = dir.file("target");
    const std::string link = dir.file("link");
    testkit::WriteFile(target, "");
    // The target's 1:1 gives an effective-only switch to daemon, while the link's own 2:2 gives a
    // full switch to bin, so the outcome shows which owner was read.
    ASSERT_EQ(chown(target.c_str(), 1, 1), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), 2, 2), 0);
    for (bool follow : {false, true}) {
        std::string text = testkit::InChild([&] {
            std::string out;
            out += std::to_string(ApplyCredentialsByExecutable(link, follow));
            out += " " + Ids();
            return out;
        });
        EXPECT_EQ(text, follow ? "1 u=0,1,0 g=0,1,0" : "1 u=2,2,2 g=2,2,2");
    }
}

} // namespace
