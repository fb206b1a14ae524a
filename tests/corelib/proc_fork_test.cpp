#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <grp.h>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_syslog.hpp"
#include "proc_child.hpp"
#include "qlibc.h"

namespace {

// The daemonised grandchild reports through a pipe whose last writer it is: the caller reads
// to end of file and so waits for it without knowing its pid.
std::string DaemonReport(int flags, int &result)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    const pid_t caller = getpid();
    result = QLIBCProcForkWithFlags(flags);
    if (result == 0) {
        std::string r = "parent-is-caller=" + std::to_string(getppid() == caller) +
                        " leader=" + std::to_string(getsid(0) == getpid());
        (void)!write(fds[1], r.data(), r.size());
        _exit(0);
    }
    close(fds[1]);
    return proctest::ReadToEnd(fds[0]);
}

TEST(ProcForkWithFlags, DaemonReturnsOneAndTheGrandchildLeadsItsSession)
{
    int result = -2;
    // setsid comes after the second fork, so the grandchild, not the intermediate child,
    // leads the new session.
    EXPECT_EQ(DaemonReport(PROC_FORK_DAEMON | PROC_FORK_SETSID, result),
              "parent-is-caller=0 leader=1");
    EXPECT_EQ(result, 1);
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // the intermediate child was reaped
    EXPECT_EQ(errno, ECHILD);
}

// Threads of this process, each of which counts against the user's process limit.
int Tasks()
{
    std::ifstream in("/proc/self/status");
    std::string key;
    int n = 0;
    while (in >> key) {
        if (key == "Threads:") {
            in >> n;
            break;
        }
    }
    return n;
}

// The second fork fails: the intermediate child logs it and ends with 255, so the caller
// learns of a failure, not of a daemon that never started.
TEST(ProcForkWithFlags, DaemonWhoseSecondForkFailsIsAFailure)
{
    const testkit::ChildRun run = testkit::RunLogged([] {
        // The limit counts threads; an emulator adds its own to every process, at times of its
        // choosing, so only a process of one thread can make exactly one more.
        if (Tasks() != 1)
            return std::string("skip: this process has helper threads");
        // A user no other process has (so none of a test run beside this one), allowed this
        // process and one child.
        const uid_t uid = 200000 + static_cast<uid_t>(getpid());
        const struct rlimit two = {2, 2};
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0 || setrlimit(RLIMIT_NPROC, &two) != 0)
            return std::string("cannot become a limited user of its own");
        const int result = QLIBCProcForkWithFlags(PROC_FORK_DAEMON);
        if (result == 0)
            _exit(0); // a grandchild after all: the answer tells
        return "result=" + std::to_string(result);
    });
    if (run.out.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << run.out;
    EXPECT_EQ(run.out, "result=-1") << run.log;
    EXPECT_TRUE(std::regex_search(
        run.log, std::regex("<11>[^\\n]*: proc_fork\\.cpp:[0-9]+ Failed to fork\\(\\)\\. "
                            "errno=\\[11/Resource temporarily unavailable\\]\n")))
        << run.log;
}

TEST(ProcForkWithFlags, PlainChildIsTheCallersOwn)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t caller = getpid();
    int pid = QLIBCProcForkWithFlags(0);
    if (pid == 0) {
        char c = getppid() == caller ? 'y' : 'n';
        (void)!write(fds[1], &c, 1);
        _exit(7);
    }
    ASSERT_GT(pid, 0);
    close(fds[1]);
    char c = 0;
    EXPECT_EQ(read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(ProcForkWithFlags, FailedForkRecordsForkFailed)
{
    int rc = proctest::InChild([] {
        if (!proctest::LoseTheRightToFork())
            return 10;
        QLIBCErrorSet(0x0100, "sentinel", 1);
        if (QLIBCProcForkWithFlags(0) != -1)
            return 11;
        if (QLIBCErrorGetCode() != QLIB_ERR_FORK_FAILED)
            return 12;
        return std::string(QLIBCErrorGetFile()) == "proc_fork.cpp" ? 0 : 13;
    });
    EXPECT_EQ(rc, 0);
}

// Output the caller buffered before the fork: the flags fork flushes it first, the plain fork
// does not, so a child that flushes its copy writes it a second time.
struct FlushCase {
    const char *name;
    bool plain;
    const char *expected;
};

void PrintTo(const FlushCase &c, std::ostream *os)
{
    *os << c.name;
}

class ForkFlush : public ::testing::TestWithParam<FlushCase> {};

TEST_P(ForkFlush, BufferedOutputBeforeTheFork)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *out = fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    setvbuf(out, nullptr, _IOFBF, 1024);
    fputs("abc", out);
    pid_t pid = GetParam().plain ? QLIBCProcFork() : QLIBCProcForkWithFlags(0);
    if (pid == 0) {
        fflush(out);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    waitpid(pid, nullptr, 0);
    fclose(out);
    EXPECT_EQ(proctest::ReadToEnd(fds[0]), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ForkFlush,
                         ::testing::Values(FlushCase{"WithFlagsFlushes", false, "abc"},
                                           FlushCase{"PlainDoesNot", true, "abcabc"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
