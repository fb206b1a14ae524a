// The dual-head answer and its markers in /tmp. The answer lives for the process, so every
// case asks in a fresh child.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "child.hpp"
#include "qlibc.h"
#include "sandbox.hpp"

namespace {

constexpr char kInfo[] = "/etc.defaults/qeltinfo.conf";
constexpr char kDual[] = "/tmp/.dualhead";
constexpr char kNotDual[] = "/tmp/.not.dualhead";

// lstat, so a link at a marker path is seen as the link itself, whatever its target.
bool Exists(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

// The scene: which markers exist and what the information file holds.
void SetScene(bool bDual, bool bNotDual, const std::optional<std::string> &info)
{
    unlink(kDual);
    unlink(kNotDual);
    unlink(kInfo);
    // rmdir removes the directory that the unreadable-file case puts at kInfo, which unlink alone
    // would leave behind.
    rmdir(kInfo);
    if (bDual)
        sandbox::WriteFile(kDual, "");
    if (bNotDual)
        sandbox::WriteFile(kNotDual, "");
    if (info)
        sandbox::WriteFile(kInfo, *info);
}

// The answer is cached per process, so a child gives each case a first question. The markers it
// makes stay on disk for the checks that follow.
std::string Ask()
{
    return testkit::InChild([] { return std::to_string(QLIBCConfSupportDualHead()); });
}

struct DualCase {
    const char *name;
    bool bDual, bNotDual;
    std::optional<std::string> info; // nullopt: no information file
    int answer;
    bool bDualAfter, bNotDualAfter;
};

void PrintTo(const DualCase &c, std::ostream *os)
{
    *os << c.name;
}

class ConfDualHead : public ::testing::TestWithParam<DualCase> {};

TEST_P(ConfDualHead, AnswersAndLeavesTheMarkers)
{
    const DualCase &c = GetParam();
    SetScene(c.bDual, c.bNotDual, c.info);
    EXPECT_EQ(Ask(), std::to_string(c.answer));
    EXPECT_EQ(Exists(kDual), c.bDualAfter);
    EXPECT_EQ(Exists(kNotDual), c.bNotDualAfter);
    // A marker the call made must be empty. Markers set up by the scene are not checked here.
    if (c.bDualAfter && !c.bDual) {
        EXPECT_EQ(sandbox::ReadFile(kDual), "");
    }
    if (c.bNotDualAfter && !c.bNotDual) {
        EXPECT_EQ(sandbox::ReadFile(kNotDual), "");
    }
}

const std::string kYes = "unique=\"x\"\nsupport_dual_head=Yes\n";
const std::string kNo = "support_dual_head=no\n";

// Rules in order: the dual marker wins over everything, then the not-dual marker. After that comes
// the file's key, read without regard to case, quotes or padding. An answer taken from the file
// leaves the matching marker: a 1 makes /tmp/.dualhead and a 0 makes /tmp/.not.dualhead.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfDualHead,
    ::testing::Values(
        DualCase{"BothMarkersDualWins", true, true, kNo, 1, true, true},
        DualCase{"DualMarker", true, false, kNo, 1, true, false},
        DualCase{"NotDualMarkerBeatsTheFile", false, true, kYes, 0, false, true},
        DualCase{"KeyYesInAnyCase", false, false, kYes, 1, true, false},
        DualCase{"KeyQuotedCapitals", false, false, "support_dual_head = \"YES\"\n", 1, true,
                 false},
        DualCase{"KeyNo", false, false, kNo, 0, false, true},
        DualCase{"KeyAbsent", false, false, "unique=\"x\"\n", 0, false, true},
        DualCase{"KeyWithoutValue", false, false, "support_dual_head=\n", 0, false, true},
        DualCase{"ValueTooLongForTheReader", false, false,
                 "support_dual_head=" + std::string(600, 'y') + "\n", 0, false, true},
        // A file that cannot be read says nothing lasting: no marker keeps later runs at 0.
        DualCase{"FileMissing", false, false, std::nullopt, 0, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ConfDualHead, UnreadableFileLeavesTheQuestionOpenForLaterProcesses)
{
    SetScene(false, false, std::nullopt);
    ASSERT_EQ(mkdir(kInfo, 0755), 0); // opens, but cannot be read as a file
    // The 0 comes without a not-dual marker, so the next process asks the file again and gets 1
    // once it holds yes.
    EXPECT_EQ(Ask(), "0");
    EXPECT_FALSE(Exists(kNotDual));

    SetScene(false, false, "support_dual_head=yes\n");
    EXPECT_EQ(Ask(), "1");
    EXPECT_TRUE(Exists(kDual));
}

std::vector<std::string> TouchFailures()
{
    std::vector<std::string> out;
    // Only lines in this exact form count, and the captured group is the marker path.
    static const std::regex re("conf_support_dual_head\\.cpp:[0-9]+ Failed to touch '(.*)'");
    for (const auto &line : sandbox::Syslog()) {
        std::smatch m;
        if (std::regex_match(line.message, m, re)) {
            EXPECT_EQ(line.level(), LOG_ERR);
            out.push_back(m[1]);
        }
    }
    return out;
}

TEST(ConfDualHead, MarkerThatCannotBeMadeIsLoggedAndTheAnswerStands)
{
    // A planted link is not followed: the touch fails, and the link's target is not made.
    SetScene(false, false, kNo);
    ASSERT_EQ(symlink("/etc/planted", kNotDual), 0);
    EXPECT_EQ(Ask(), "0");
    EXPECT_FALSE(Exists("/etc/planted"));
    // The only failure logged is for the not-dual marker that the 0 answer asked for.
    EXPECT_EQ(TouchFailures(), std::vector<std::string>{kNotDual});

    // A /tmp that cannot be written to.
    SetScene(false, false, kYes);
    // Private mounts let a read-only tmpfs hide /tmp for this call alone. The touch fails inside,
    // and the real /tmp stays as it was.
    const std::string answer = testkit::InPrivateMounts([] {
        if (mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, nullptr) != 0)
            return std::string("mount failed");
        // The " made" suffix would show a marker created in spite of the read-only mount.
        return std::to_string(QLIBCConfSupportDualHead()) + (Exists(kDual) ? " made" : "");
    });
    EXPECT_EQ(answer, "1");
    EXPECT_FALSE(Exists(kDual));
    // The syslog still holds the planted link's failure from above, so both entries appear, in
    // that order.
    EXPECT_EQ(TouchFailures(), (std::vector<std::string>{kNotDual, kDual}));
}

} // namespace
