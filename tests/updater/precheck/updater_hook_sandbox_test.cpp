// The upgrade hooks: each action in a child of its own, the walk of a table before and after an
// upgrade, and the installed build that selects the rows, read back from what the actions left
// in a file, the results and the syslog lines.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "analysis_fixture.hpp"
#include "child.hpp"
#include "sandbox.hpp"
#include "updater.h"

namespace {

using analysis_fixture::ErrLines;

constexpr const char *kRan = "/tmp/hooks.ran";
const std::string kP = "updater_hook.cpp:N ";

// What the actions did, one line each: "<name> <pid>".
void Note(const char *szName)
{
    const std::string line = std::string(szName) + " " + std::to_string(getpid()) + "\n";
    const int fd = open(kRan, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, line.data(), line.size());
        close(fd);
    }
}

// The names of the actions that ran, in order, each checked to have run in a child.
std::vector<std::string> Ran()
{
    std::vector<std::string> names;
    if (access(kRan, F_OK) != 0)
        return names;
    const std::string text = sandbox::ReadFile(kRan);
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        const size_t space = line.find(' ');
        EXPECT_NE(line.substr(space + 1), std::to_string(getpid())) << line;
        names.push_back(line.substr(0, space));
    }
    return names;
}

int gTouched = 0;

int Ok()
{
    Note("ok");
    ++gTouched; // in the child only
    return 0;
}
int Three()
{
    Note("three");
    return 3;
}
int Four()
{
    Note("four");
    return 4;
}
int TwoFiftySix()
{
    Note("256");
    return 256;
}
int FiveNineteen()
{
    Note("519");
    return 512 + 7;
}
int Aborts()
{
    Note("abort");
    const rlimit noCore = {0, 0};
    (void)setrlimit(RLIMIT_CORE, &noCore);
    std::abort();
}
int Killed()
{
    Note("kill");
    raise(SIGKILL);
    return 0;
}
// 0 only when the standard descriptors are on /dev/null.
int NullStdio()
{
    Note("stdio");
    for (int fd = 0; fd <= 2; ++fd) {
        char link[64] = {};
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        if (readlink(path.c_str(), link, sizeof link - 1) < 0 || std::string(link) != "/dev/null")
            return 9;
    }
    return 0;
}
int Build5()
{
    Note("b5");
    return 0;
}
int Build0()
{
    Note("b0");
    return 0;
}
int Build6()
{
    Note("b6");
    return 0;
}

class HookSandbox : public ::testing::Test {
  protected:
    void SetUp() override { SANDBOX_REQUIRED(); }
};

struct ActionCase {
    const char *name;
    int (*action)(void);
    int result;
};

TEST_F(HookSandbox, ActionRunsInAChildAndItsStatusIsTheResult)
{
    const ActionCase cases[] = {
        {"ok", Ok, 0},
        {"three", Three, 3},
        {"stdio", NullStdio, 0},
        // An error whose low byte is 0 must not read as success.
        {"256", TwoFiftySix, 1},
        {"519", FiveNineteen, 7},
        // A crashed action is a failure, never a pass.
        {"abort", Aborts, 128 + SIGABRT},
        {"kill", Killed, 128 + SIGKILL},
    };
    for (const ActionCase &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(kRan);
        EXPECT_EQ(RunHookAction(c.action), c.result);
        EXPECT_EQ(Ran(), std::vector<std::string>{c.name});
    }
    EXPECT_EQ(gTouched, 0);
    EXPECT_EQ(RunHookAction(nullptr), -1);
    EXPECT_EQ(ErrLines(), std::vector<std::string>{});
}

struct TableCase {
    const char *name;
    std::vector<UPGRADE_HOOK> rows; // the end row is added
    int bPre;
    int build;
    int result;
    std::vector<std::string> ran;
    std::vector<std::string> logged;
};

void PrintTo(const TableCase &c, std::ostream *os)
{
    *os << c.name;
}

class HookTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(HookTable, WalksTheRows)
{
    SANDBOX_REQUIRED();
    const TableCase &c = GetParam();
    std::vector<UPGRADE_HOOK> rows = c.rows;
    rows.push_back({0, nullptr, 0});
    EXPECT_EQ(RunHookTable(rows.data(), c.bPre, c.build), c.result);
    EXPECT_EQ(Ran(), c.ran);
    EXPECT_EQ(ErrLines(), c.logged);
}

constexpr int kSoft = 1;

INSTANTIATE_TEST_SUITE_P(
    Cases, HookTable,
    ::testing::Values(
        TableCase{
            "PreAllPass", {{0, Ok, HOOK_TYPE_HARD}, {0, Ok, kSoft}}, 1, 0, 0, {"ok", "ok"}, {}},
        TableCase{"PreSoftErrorPassedOver",
                  {{0, Four, kSoft}, {0, Ok, HOOK_TYPE_HARD}},
                  1,
                  0,
                  0,
                  {"four", "ok"},
                  {kP + "failed to execute action: 0"}},
        TableCase{"PreHardErrorStopsTheWalk",
                  {{0, Ok, HOOK_TYPE_HARD}, {9, Three, HOOK_TYPE_HARD}, {0, Ok, HOOK_TYPE_HARD}},
                  1,
                  0,
                  3,
                  {"ok", "three"},
                  {kP + "execute hook action for version: 9", kP + "failed to execute action: 9",
                   kP + "upgrade flow is interruptted by hard type pre-hook, err=3"}},
        TableCase{"PreHardAbortStopsTheWalk",
                  {{0, Aborts, HOOK_TYPE_HARD}, {0, Ok, kSoft}},
                  1,
                  0,
                  128 + SIGABRT,
                  {"abort"},
                  {kP + "failed to execute action: 0",
                   kP + "upgrade flow is interruptted by hard type pre-hook, err=134"}},
        TableCase{"PreHard256IsAFailure",
                  {{0, TwoFiftySix, HOOK_TYPE_HARD}},
                  1,
                  0,
                  1,
                  {"256"},
                  {kP + "failed to execute action: 0",
                   kP + "upgrade flow is interruptted by hard type pre-hook, err=1"}},
        TableCase{"PostLogsEveryErrorAndGoesOn",
                  {{4, Three, HOOK_TYPE_HARD}, {0, Killed, kSoft}, {0, Ok, HOOK_TYPE_HARD}},
                  0,
                  0,
                  0,
                  {"three", "kill", "ok"},
                  {kP + "execute hook action for version: 4", kP + "failed to execute action: 4",
                   kP + "post-hook of version 4 failed, err=3", kP + "failed to execute action: 0",
                   kP + "post-hook of version 0 failed, err=137"}},
        // A row with a build runs while the installed build is at most that build.
        TableCase{
            "BuildAtTheRow",
            {{5, Build5, kSoft}, {0, Build0, kSoft}, {6, Build6, kSoft}},
            1,
            5,
            0,
            {"b5", "b0", "b6"},
            {kP + "execute hook action for version: 5", kP + "execute hook action for version: 6"}},
        TableCase{"BuildPastTheRow",
                  {{5, Build5, HOOK_TYPE_HARD}, {0, Build0, kSoft}, {6, Build6, kSoft}},
                  0,
                  6,
                  0,
                  {"b0", "b6"},
                  {kP + "execute hook action for version: 6"}},
        // Compared unsigned, an installed -1 is past every row with a build.
        TableCase{"InstalledMinusOne",
                  {{5, Build5, kSoft}, {0, Build0, kSoft}, {0x7FFFFFFF, Build6, kSoft}},
                  1,
                  -1,
                  0,
                  {"b0"},
                  {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HookSandbox, BadParameter)
{
    EXPECT_EQ(ExecuteHook(nullptr, 0), -1);
    EXPECT_EQ(ErrLines(), std::vector<std::string>{kP + "bad parameter"});
}

// Without a process to spare a row cannot run: a hard pre-upgrade row fails the walk, any
// other row is logged and passed over.
TEST_F(HookSandbox, ForkFailure)
{
    const std::string answer = testkit::AsUser(65534, 65534, [] {
        const rlimit none = {0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0)
            return std::string("setrlimit failed");
        const UPGRADE_HOOK hard[] = {{0, Ok, HOOK_TYPE_HARD}, {0, nullptr, 0}};
        const UPGRADE_HOOK soft[] = {{0, Ok, kSoft}, {0, nullptr, 0}};
        const int nHardPre = RunHookTable(hard, 1, 0);
        const int nSoftPre = RunHookTable(soft, 1, 0);
        const int nPost = RunHookTable(hard, 0, 0);
        return std::to_string(nHardPre) + " " + std::to_string(nSoftPre) + " " +
               std::to_string(nPost);
    });
    EXPECT_EQ(answer, "-1 0 0");
    EXPECT_EQ(Ran(), std::vector<std::string>{});
    std::vector<std::string> mine;
    for (const std::string &line : ErrLines())
        if (line.rfind(kP, 0) == 0)
            mine.push_back(line);
    EXPECT_EQ(mine, (std::vector<std::string>{
                        kP + "fork failed", kP + "failed to execute action: 0",
                        kP + "upgrade flow is interruptted by hard type pre-hook, err=-1",
                        kP + "fork failed", kP + "failed to execute action: 0", kP + "fork failed",
                        kP + "failed to execute action: 0",
                        kP + "post-hook of version 0 failed, err=-1"}));
}

// The built-in tables hold one action each that succeeds, whatever the installed build reads.
TEST_F(HookSandbox, BuiltInTablesPassForAnyInstalledBuild)
{
    struct VersionCase {
        const char *name;
        const char *version; // nullptr: no file
        bool logged;
    };
    const VersionCase cases[] = {
        // A file that cannot be read is worth a line; an absent key is not.
        {"no file", nullptr, true},
        {"no key", "majorversion=\"6\"\n", false},
        {"a build", "buildnumber=\"7321\"\n", false},
        {"minus one", "buildnumber=\"-1\"\n", false},
        {"too long to read", "buildnumber=\"1234567890123456789\"\n", true},
    };
    for (const VersionCase &c : cases) {
        SCOPED_TRACE(c.name);
        unlink("/etc.defaults/VERSION");
        if (c.version)
            sandbox::WriteFile("/etc.defaults/VERSION", c.version);
        const size_t from = analysis_fixture::SyslogMark();
        EXPECT_EQ(RunUpgradeHooks(1), 0);
        EXPECT_EQ(RunUpgradeHooks(0), 0);
        std::vector<std::string> expected;
        if (c.logged)
            expected.assign(2, kP + "Failed to get buildnum from /etc.defaults/VERSION");
        EXPECT_EQ(ErrLines(from), expected);
    }
}

} // namespace
