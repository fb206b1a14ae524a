/*
 * Tests of starting programs through the process calls, using a probe program that writes a
 * key=value report of what it sees. They check how the child's end maps to the return value and
 * last error, what each flag set does to the child (directory, environment, priority, session,
 * standard streams, inherited descriptors, lock files, credentials), how a null argument ends the
 * argument list, and that SIGCHLD dispositions survive the wait. Tests that change process-wide
 * state run inside a forked child through InChild.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "proc_child.hpp"
#include "qlibc.h"
#include "testkit.hpp"

using proctest::InChild;
using proctest::ProbePath;
using proctest::ProbeReport;

namespace {

// The probe tells its parent (SIGUSR1) and waits; this handler ends and reaps it, so the
// run-and-wait's interrupted wait finds its child already gone.
void ReapTheSender(int, siginfo_t *info, void *)
{
    // SIGKILL first, so the waitpid that follows cannot block on a probe that keeps waiting.
    kill(info->si_pid, SIGKILL);
    waitpid(info->si_pid, nullptr, 0);
}

// One status row: a normal exit code is returned as is, a program that cannot run gives 255, death
// by a signal gives -1 with QLIB_ERR_EXEC_FAILED.
struct StatusCase {
    const char *name;
    const char *program; // nullptr: the probe
    const char *action;
    bool reapEarly;
    int expected;
    // 0x0100 is the sentinel set before the call, so it means nothing was recorded.
    int code; // what the last error holds afterwards
};

void PrintTo(const StatusCase &c, std::ostream *os)
{
    *os << c.name;
}

class ProcExeclStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ProcExeclStatus, ReturnsTheChildsStatus)
{
    const StatusCase &c = GetParam();
    struct sigaction old;
    if (c.reapEarly) {
        struct sigaction sa = {};
        sa.sa_sigaction = ReapTheSender;
        sa.sa_flags = SA_SIGINFO; // no SA_RESTART: the wait fails with EINTR and is repeated
        sigaction(SIGUSR1, &sa, &old);
    }
    // The sentinel shows whether the call records an error or leaves the last one alone.
    QLIBCErrorSet(0x0100, "sentinel", 1);
    // The probe's first argument is its report path, /dev/null here; the second is the action the
    // probe carries out.
    int r =
        QLIBCProcExecl(c.program ? c.program : ProbePath(), 0xBB, "/dev/null", c.action, nullptr);
    if (c.reapEarly)
        sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(QLIBCErrorGetCode(), c.code);
    if (c.code == QLIB_ERR_EXEC_FAILED) {
        EXPECT_STREQ(QLIBCErrorGetFile(), "proc_execl.cpp");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcExeclStatus,
    ::testing::Values(
        StatusCase{"ExitZero", nullptr, "exit=0", false, 0, 0x0100},
        StatusCase{"ExitThree", nullptr, "exit=3", false, 3, 0x0100},
        StatusCase{"Exit255", nullptr, "exit=255", false, 255, 0x0100},
        StatusCase{"ProgramMissing", "/nonexistent/program", "exit=0", false, 255, 0x0100},
        StatusCase{"KilledBySignal", nullptr, "signal=9", false, -1, QLIB_ERR_EXEC_FAILED},
        StatusCase{"AlreadyReaped", nullptr, "parent=10", true, 0, 0x0100}),
    [](const auto &info) { return std::string(info.param.name); });

// What the child of each flag set saw. Runs in a child of the test so that the test process's
// priority, environment and directory stay as they are.
ProbeReport RunProbe(
    int flags, const std::function<void()> &prepare = [] {})
{
    // The directory is made writable by anyone, so the probe can create the report whatever user
    // it runs as.
    testkit::TempDir dir;
    const std::string report = dir.file("report");
    chmod(dir.path().c_str(), 0777);
    int rc = InChild([&] {
        prepare();
        return QLIBCProcExecl(ProbePath(), flags, report.c_str(), nullptr);
    });
    // 0 means the probe exited 0 and InChild received that answer.
    EXPECT_EQ(rc, 0);
    return ProbeReport::FromFile(report);
}

TEST(ProcExecl, FlagsBBGiveAFreshChild)
{
    // The child moves into this directory before the call, so a reported "/" shows that the flags
    // changed it.
    testkit::TempDir cwd;
    ProbeReport r = RunProbe(0xBB, [&cwd] {
        setpriority(PRIO_PROCESS, 0, 5);
        setenv("PATH", "/usr/bin:/bin", 1);
        setenv("SOMETHING", "else", 1);
        (void)!chdir(cwd.path().c_str());
    });
    // Under 0xBB the probe sees "/" as its directory, only PATH in its environment, priority 0,
    // its own session and /dev/null on descriptors 0 to 2.
    EXPECT_EQ(r.one("cwd"), "/");
    EXPECT_EQ(r.all("env"), std::vector<std::string>{"PATH=/usr/bin:/bin"});
    EXPECT_EQ(r.one("nice"), "0");
    EXPECT_EQ(r.one("sessionleader"), "1");
    EXPECT_EQ(r.one("fd0"), "/dev/null");
    EXPECT_EQ(r.one("fd1"), "/dev/null");
    EXPECT_EQ(r.one("fd2"), "/dev/null");
    // The arguments are the program path and then the report path; the second is taken from the
    // report itself, since the temporary path is known only to the child.
    EXPECT_EQ(r.all("arg"), (std::vector<std::string>{ProbePath(), r.all("arg").at(1)}));
}

TEST(ProcExecl, CleanEnvironmentWithoutPathIsEmpty)
{
    // With PATH unset in the caller, a clean environment passes no variables at all.
    ProbeReport r = RunProbe(PROC_FORK_CLEAN_ENV, [] { unsetenv("PATH"); });
    EXPECT_TRUE(r.all("env").empty());
}

TEST(ProcExecl, FlagsABKeepTheWorkingDirectory)
{
    testkit::TempDir cwd;
    // The path is resolved first because the probe reports its directory with links resolved.
    const std::string expected = std::filesystem::canonical(cwd.path()).string();
    ProbeReport r = RunProbe(0xAB, [&cwd] { (void)!chdir(cwd.path().c_str()); });
    EXPECT_EQ(r.one("cwd"), expected);
    EXPECT_EQ(r.one("sessionleader"), "1");
}

TEST(ProcExecl, WithoutFlagsTheChildInheritsEverything)
{
    // With no flags, the priority of 5 and the extra variable set in the caller reach the program
    // unchanged.
    ProbeReport r = RunProbe(0, [] {
        setpriority(PRIO_PROCESS, 0, 5);
        setenv("SOMETHING", "else", 1);
    });
    EXPECT_EQ(r.one("nice"), "5");
    EXPECT_EQ(r.one("sessionleader"), "0");
    auto env = r.all("env");
    EXPECT_NE(std::find(env.begin(), env.end(), "SOMETHING=else"), env.end());
}

// True when an "open" line of the report starts with fd and a space.
bool Lists(const ProbeReport &r, int fd)
{
    for (const std::string &open : r.all("open"))
        if (open.rfind(std::to_string(fd) + " ", 0) == 0)
            return true;
    return false;
}

TEST(ProcExecl, CloseDescriptorsFlagClosesInheritedOnes)
{
    // dup2 leaves descriptor 50 without close-on-exec, so it survives exec unless the call closes
    // it.
    auto openFd50 = [] {
        int fd = open("/dev/null", O_RDONLY);
        dup2(fd, 50);
    };
    EXPECT_FALSE(Lists(RunProbe(PROC_FORK_CLOSE_FDS | PROC_FORK_NULL_STDIO, openFd50), 50));
    // 0xBB does not close inherited descriptors, so 50 is still open in the program.
    EXPECT_TRUE(Lists(RunProbe(0xBB, openFd50), 50));
}

// A lock file the caller holds open never reaches the program, whatever the flags.
TEST(ProcExecl, LockFilesAreClosedInTheChild)
{
    testkit::TempDir dir;
    const std::string lockFile = dir.file("lock_test");
    testkit::WriteFile(lockFile, "");
    for (int flags : {0, PROC_FORK_CLOSE_LOCKS}) {
        ProbeReport r = RunProbe(flags, [&lockFile] {
            // Entry 0 of the lock table is given a stream on the lock file, as a held lock would
            // be.
            FILE_LOCK_ENTRY *t = QLIBCFileLockTableGet();
            t[0].fp = fopen(lockFile.c_str(), "r"); // not close-on-exec
        });
        // A report with no open descriptors would make the check below pass for nothing.
        ASSERT_FALSE(r.all("open").empty());
        for (const std::string &open : r.all("open"))
            EXPECT_EQ(open.find(lockFile), std::string::npos) << "flags " << flags << ": " << open;
    }
}

// One argument row; a2 to a4 follow the report path in the call.
struct ArgsCase {
    const char *name;
    const char *a1, *a2, *a3, *a4;
    std::vector<std::string> expected; // after the program path and the report
};

void PrintTo(const ArgsCase &c, std::ostream *os)
{
    *os << c.name;
}

class ProcExecArguments : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ProcExecArguments, FirstNullEndsThem)
{
    const ArgsCase &c = GetParam();
    testkit::TempDir dir;
    const std::string report = dir.file("report");
    // The report path is always the first argument, so the probe can write its report.
    ASSERT_EQ(QLIBCProcExec(ProbePath(), report.c_str(), c.a2, c.a3, c.a4), 0);
    std::vector<std::string> expected{ProbePath(), report};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(ProbeReport::FromFile(report).all("arg"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcExecArguments,
    ::testing::Values(
        ArgsCase{"SecondNull", nullptr, nullptr, "out=c", "out=d", {}},
        ArgsCase{"ThirdNull", nullptr, "out=b", nullptr, "out=d", {"out=b"}},
        ArgsCase{"AllFour", nullptr, "out=b", "out=c", "out=d", {"out=b", "out=c", "out=d"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A null first argument ends the list, so the later strings are never passed.
TEST(ProcExec, NoArgumentsGiveTheProgramItsPathAlone)
{
    // The probe exits with 64 when it has no argument besides its path.
    EXPECT_EQ(QLIBCProcExec(ProbePath(), nullptr, "x", "y", "z"), 64);
}

// Auto-reaping dispositions of SIGCHLD are set aside for the wait, so a failing command is
// never taken for one reaped elsewhere, and are given back afterwards.
struct SigchldCase {
    // The SIGCHLD disposition installed in the child before the call: handler and the SA_NOCLDWAIT
    // bit.
    const char *name;
    void (*handler)(int);
    int flags;
};

void PrintTo(const SigchldCase &c, std::ostream *os)
{
    *os << c.name;
}

class ProcExeclSigchld : public ::testing::TestWithParam<SigchldCase> {};

TEST_P(ProcExeclSigchld, StatusIsDeliveredAndDispositionKept)
{
    const SigchldCase &c = GetParam();
    // Run in a child so that changing SIGCHLD leaves the test process as it is.
    int rc = InChild([&c] {
        struct sigaction sa = {};
        sa.sa_handler = c.handler;
        sa.sa_flags = c.flags;
        sigaction(SIGCHLD, &sa, nullptr);
        int r = QLIBCProcExecl(QLIBC_TEST_PROBE, 0, "/dev/null", "exit=3", nullptr);
        // 100 plus the status marks a wrong status apart from a lost disposition, which gives 50.
        if (r != 3)
            return 100 + r;
        sigaction(SIGCHLD, nullptr, &sa);
        // Both the handler and the SA_NOCLDWAIT bit must match what was installed before the call.
        return sa.sa_handler == c.handler && (sa.sa_flags & SA_NOCLDWAIT) == c.flags ? 0 : 50;
    });
    EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcExeclSigchld,
                         ::testing::Values(SigchldCase{"NoChildWait", SIG_DFL, SA_NOCLDWAIT},
                                           SigchldCase{"Ignored", SIG_IGN, 0},
                                           SigchldCase{"IgnoredAndNoChildWait", SIG_IGN,
                                                       SA_NOCLDWAIT}),
                         [](const auto &info) { return std::string(info.param.name); });

// Not startable: no child can be had, or none should be.
TEST(ProcExecl, RefusedCallsRecordExecFailed)
{
    QLIBCErrorSet(0x0100, "sentinel", 1);
    // PROC_FORK_DAEMON on its own is refused with -1 and QLIB_ERR_EXEC_FAILED.
    EXPECT_EQ(QLIBCProcExecl(ProbePath(), PROC_FORK_DAEMON, "/dev/null", nullptr), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_EXEC_FAILED);
    QLIBCErrorSet(0x0100, "sentinel", 1);
    // A null program path is refused the same way.
    EXPECT_EQ(QLIBCProcExecl(nullptr, 0xBB, "/dev/null", nullptr), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_EXEC_FAILED);
    errno = 0;
    // ECHILD means the test process has no children, so neither refused call forked.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // no child was started
    EXPECT_EQ(errno, ECHILD);
    // Here a fork is attempted and fails; 10 marks a child that could not give up the right to
    // fork, 11 and 12 mark the call's wrong return or wrong error.
    int rc = InChild([] {
        if (!proctest::LoseTheRightToFork())
            return 10;
        QLIBCErrorSet(0x0100, "sentinel", 1);
        if (QLIBCProcExecl(QLIBC_TEST_PROBE, 0xBB, "/dev/null", nullptr) != -1)
            return 11;
        return QLIBCErrorGetCode() == QLIB_ERR_EXEC_FAILED ? 0 : 12;
    });
    EXPECT_EQ(rc, 0);
}

// The program runs as its file's owner; a file group of 1 switches the effective IDs only.
TEST(ProcExecl, OwnerCredentials)
{
    testkit::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string program = dir.file("probe");
    // A copy is used so that chown changes only the copy's owner.
    std::filesystem::copy_file(ProbePath(), program);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    const std::string report = dir.file("report");
    struct Owner {
        uid_t uid;
        gid_t gid;
        int expected;
        const char *uids;
    };
    // Owner 1 with group 1 changes only the effective and saved user IDs ("0,1,1"); owner 2
    // changes all three ("2,2,2"); owner 54321 with group 0 gives 255 and writes no report.
    for (Owner o : {Owner{1, 1, 0, "0,1,1"}, Owner{2, 2, 0, "2,2,2"}, Owner{54321, 0, 255, ""}}) {
        ASSERT_EQ(chown(program.c_str(), o.uid, o.gid), 0);
        // Removing the previous report keeps an older run's file from passing the check.
        unlink(report.c_str());
        EXPECT_EQ(QLIBCProcExecl(program.c_str(), PROC_FORK_OWNER_CREDENTIALS | 0xBB,
                                 report.c_str(), nullptr),
                  o.expected);
        if (o.expected == 0) {
            EXPECT_EQ(ProbeReport::FromFile(report).one("uid"), o.uids);
        } else {
            EXPECT_FALSE(std::filesystem::exists(report));
        }
    }
}

} // namespace
