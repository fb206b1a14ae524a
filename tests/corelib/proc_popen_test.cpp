#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "proc_child.hpp"
#include "qlibc.h"
#include "testkit.hpp"

using proctest::ProbePath;
using proctest::ProbeReport;

namespace {

// What a descriptor of the probe leads to, as a kind.
std::string Kind(const std::string &link)
{
    if (link == "/dev/null")
        return "null";
    return link.rfind("pipe:", 0) == 0 ? "pipe" : link;
}

std::string PipeName(FILE *fp)
{
    struct stat st;
    fstat(fileno(fp), &st);
    return "pipe:[" + std::to_string(st.st_ino) + "]";
}

// Descriptors above 2 that this process would pass through an exec (without close-on-exec), as
// the probe's "open=" lines number them.
std::vector<std::string> InheritableAbove2()
{
    std::vector<std::string> fds;
    for (int fd = 3; fd < 1024; ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags != -1 && !(flags & FD_CLOEXEC))
            fds.push_back(std::to_string(fd));
    }
    return fds;
}

// The numbers of the probe's descriptors above 2.
std::vector<std::string> ChildAbove2(const ProbeReport &r)
{
    std::vector<std::string> fds;
    for (const std::string &open : r.all("open")) {
        const std::string number = open.substr(0, open.find(' '));
        if (std::stoi(number) > 2)
            fds.push_back(number);
    }
    std::sort(fds.begin(), fds.end(), [](auto &a, auto &b) { return std::stoi(a) < std::stoi(b); });
    return fds;
}

// Each row runs the probe, which writes "O" to descriptor 1 and "E" to descriptor 2.
struct ModeCase {
    const char *name;
    const char *mode;
    const char *streamText; // what the caller reads (nothing in mode w)
    const char *fd0;
    const char *fd1;
    const char *fd2;
};

void PrintTo(const ModeCase &c, std::ostream *os)
{
    *os << c.name;
}

class ProcPopenModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ProcPopenModes, ChildDescriptorsFollowTheMode)
{
    const ModeCase &c = GetParam();
    testkit::TempDir dir;
    const std::string report = dir.file("report");
    const std::vector<std::string> inheritable = InheritableAbove2();
    FILE *fp = QLIBCProcPopen(ProbePath(), c.mode, report.c_str(), "out=O", "err=E", nullptr);
    ASSERT_NE(fp, nullptr);
    const std::string pipe = PipeName(fp);
    std::string text = c.mode[0] == 'w' ? "" : proctest::ReadAll(fp);
    int status = QLIBCProcPclose(fp);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text, c.streamText);
    ProbeReport r = ProbeReport::FromFile(report);
    EXPECT_EQ(Kind(r.one("fd0")), c.fd0);
    EXPECT_EQ(Kind(r.one("fd1")), c.fd1);
    EXPECT_EQ(Kind(r.one("fd2")), c.fd2);
    for (const char *fd : {"fd0", "fd1", "fd2"}) {
        if (Kind(r.one(fd)) == "pipe") {
            EXPECT_EQ(r.one(fd), pipe) << fd;
        }
    }
    // Neither pipe end nor the null device's own descriptor outlives the exec: above 2 the child
    // holds only what the caller passes on to every child.
    EXPECT_EQ(ChildAbove2(r), inheritable) << testkit::ReadFile(report);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcPopenModes,
    ::testing::Values(ModeCase{"Read", "r", "O", "null", "pipe", "null"},
                      ModeCase{"ReadBoth", "rB", "OE", "null", "pipe", "pipe"},
                      ModeCase{"ReadErrorOnly", "rE", "E", "null", "null", "pipe"},
                      ModeCase{"LaterBWins", "rEB", "OE", "null", "pipe", "pipe"},
                      ModeCase{"LaterEWins", "rBE", "E", "null", "null", "pipe"},
                      ModeCase{"RepeatedLetters", "rreB", "OE", "null", "pipe", "pipe"},
                      ModeCase{"Write", "w", "", "pipe", "null", "null"},
                      ModeCase{"WriteIgnoresB", "wB", "", "pipe", "null", "null"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ProcPopen, WriterChildGetsWhatTheCallerWrites)
{
    FILE *fp = QLIBCProcPopen(ProbePath(), "w", "/dev/null", "cat", nullptr);
    ASSERT_NE(fp, nullptr);
    // The probe copies to its descriptor 1, which is /dev/null: what counts is that it ends.
    ASSERT_GT(fputs("some input\n", fp), 0);
    EXPECT_EQ(QLIBCProcPclose(fp), 0);
}

TEST(ProcPopen, ArgvFormPassesTheVectorUnchanged)
{
    testkit::TempDir dir;
    const std::string report = dir.file("report");
    char *argv[] = {const_cast<char *>("any-name"), const_cast<char *>(report.c_str()),
                    const_cast<char *>("exit=5"), nullptr};
    FILE *fp = QLIBCProcPopenArgv(ProbePath(), "r", argv);
    ASSERT_NE(fp, nullptr);
    int status = QLIBCProcPclose(fp);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
    EXPECT_EQ(ProbeReport::FromFile(report).all("arg"),
              (std::vector<std::string>{"any-name", report, "exit=5"}));
}

TEST(ProcPopen, MissingProgramGivesAStreamAndStatus127)
{
    FILE *fp = QLIBCProcPopen("/nonexistent/program", "r", nullptr, nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(proctest::ReadAll(fp), "");
    int status = QLIBCProcPclose(fp);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
}

// Letters outside the table, or not exactly one of r and w: refused before any child starts.
struct BadModeCase {
    const char *name;
    const char *path;
    const char *mode;
    bool nullVector;
};

void PrintTo(const BadModeCase &c, std::ostream *os)
{
    *os << c.name;
}

class ProcPopenRefused : public ::testing::TestWithParam<BadModeCase> {};

TEST_P(ProcPopenRefused, NoChildAndBadParameters)
{
    const BadModeCase &c = GetParam();
    char *argv[] = {const_cast<char *>("probe"), nullptr};
    const int fdsBefore = proctest::CountOpenFds();
    QLIBCErrorSet(0x0100, "sentinel", 1);
    EXPECT_EQ(QLIBCProcPopenArgv(c.path, c.mode, c.nullVector ? nullptr : argv), nullptr);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    EXPECT_STREQ(QLIBCErrorGetFile(), "proc_popen.cpp");
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(proctest::CountOpenFds(), fdsBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcPopenRefused,
    ::testing::Values(BadModeCase{"EmptyMode", QLIBC_TEST_PROBE, "", false},
                      BadModeCase{"ReadAndWrite", QLIBC_TEST_PROBE, "rw", false},
                      BadModeCase{"UpperCaseR", QLIBC_TEST_PROBE, "R", false},
                      BadModeCase{"UnknownLetter", QLIBC_TEST_PROBE, "rx", false},
                      BadModeCase{"OnlyModifiers", QLIBC_TEST_PROBE, "Be", false},
                      BadModeCase{"NullMode", QLIBC_TEST_PROBE, nullptr, false},
                      BadModeCase{"NullPath", nullptr, "r", false},
                      BadModeCase{"NullVector", QLIBC_TEST_PROBE, "r", true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ProcPopen, ListFormRefusesMissingPathOrMode)
{
    QLIBCErrorSet(0x0100, "sentinel", 1);
    EXPECT_EQ(QLIBCProcPopen(nullptr, "r", "a", nullptr), nullptr);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    QLIBCErrorSet(0x0100, "sentinel", 1);
    EXPECT_EQ(QLIBCProcPopen(ProbePath(), nullptr, "a", nullptr), nullptr);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
}

TEST(ProcPopen, CloseOnExecOfTheCallersEndFollowsTheLetterE)
{
    for (const char *mode : {"r", "re"}) {
        FILE *fp = QLIBCProcPopen(ProbePath(), mode, "/dev/null", nullptr);
        ASSERT_NE(fp, nullptr);
        int flags = fcntl(fileno(fp), F_GETFD);
        EXPECT_EQ((flags & FD_CLOEXEC) != 0, mode[1] == 'e') << mode;
        EXPECT_EQ(QLIBCProcPclose(fp), 0);
    }
}

// The strongest check of the list: a second child holds neither end of the first pipe, so the
// first child sees end of file as soon as the caller closes its stream.
TEST(ProcPopen, SecondChildDoesNotHoldTheFirstPipe)
{
    testkit::TempDir dir;
    const std::string report = dir.file("report");
    alarm(60); // a child that never sees end of file would hang the close
    FILE *writer = QLIBCProcPopen(ProbePath(), "w", "/dev/null", "cat", nullptr);
    ASSERT_NE(writer, nullptr);
    FILE *reader = QLIBCProcPopen(ProbePath(), "r", report.c_str(), "hold", nullptr);
    ASSERT_NE(reader, nullptr);
    const std::string writerPipe = PipeName(writer);
    const std::string readerPipe = PipeName(reader);
    ASSERT_GT(fputs("data\n", writer), 0);
    EXPECT_EQ(QLIBCProcPclose(writer), 0);
    EXPECT_EQ(QLIBCProcPclose(reader), 0);
    alarm(0);
    const ProbeReport r = ProbeReport::FromFile(report);
    ASSERT_EQ(r.one("fd1"), readerPipe);
    for (const std::string &open : r.all("open")) {
        EXPECT_EQ(open.find(writerPipe), std::string::npos) << "second child holds " << open;
        if (open.rfind("1 ", 0) != 0) {
            EXPECT_EQ(open.find(readerPipe), std::string::npos) << "second child holds " << open;
        }
    }
}

TEST(ProcPclose, RefusesStreamsItDidNotOpen)
{
    testkit::TempDir dir;
    testkit::WriteFile(dir.file("f"), "line\n");
    FILE *fp = fopen(dir.file("f").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    QLIBCErrorSet(0x0100, "sentinel", 1);
    EXPECT_EQ(QLIBCProcPclose(fp), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_WAIT_FAILED);
    char buf[16];
    EXPECT_STREQ(fgets(buf, sizeof buf, fp), "line\n"); // still open and usable
    fclose(fp);
    QLIBCErrorSet(0x0100, "sentinel", 1);
    EXPECT_EQ(QLIBCProcPclose(nullptr), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
}

TEST(ProcPopen, ForkFailureLeaksNoDescriptor)
{
    int rc = proctest::InChild([] {
        if (!proctest::LoseTheRightToFork())
            return 10;
        const int before = proctest::CountOpenFds();
        QLIBCErrorSet(0x0100, "sentinel", 1);
        if (QLIBCProcPopen(QLIBC_TEST_PROBE, "r", nullptr, nullptr) != nullptr)
            return 11;
        if (QLIBCErrorGetCode() != QLIB_ERR_FORK_FAILED)
            return 12;
        return proctest::CountOpenFds() == before ? 0 : 13;
    });
    EXPECT_EQ(rc, 0);
}

// Another thread may hold the list's lock at the moment of any fork; the child must still be
// able to take it.
TEST(ProcPopenListLock, ForkWhileAnotherThreadHoldsItDoesNotDeadlockTheChild)
{
    std::atomic<int> stage{0};
    std::thread holder([&] {
        QLIBCProcPopenListLock();
        stage = 1;
        while (stage != 2) {
        }
        QLIBCProcPopenListUnlock();
    });
    while (stage != 1) {
    }
    int rc = proctest::InChild([] {
        QLIBCProcPopenListLock();
        QLIBCProcPopenListUnlock();
        FILE *fp = QLIBCProcPopen(QLIBC_TEST_PROBE, "r", "/dev/null", nullptr);
        return fp && QLIBCProcPclose(fp) == 0 ? 0 : 1;
    });
    stage = 2;
    holder.join();
    EXPECT_EQ(rc, 0);
}

// With SIGCHLD ignored the kernel reaps a child as soon as it ends, and a close that then
// found no child would report a command that failed as a success. The child's real status
// must come back, and the caller's disposition afterwards.
struct PcloseSigchldCase {
    const char *name;
    void (*handler)(int);
    int flags;
};

void PrintTo(const PcloseSigchldCase &c, std::ostream *os)
{
    *os << c.name;
}

class ProcPcloseSigchld : public ::testing::TestWithParam<PcloseSigchldCase> {};

// Returns once the stream's child has ended: when children are reaped by the kernel, once it
// is gone; otherwise once it waits to be reaped (WNOWAIT leaves it for the close).
void AwaitChildsEnd()
{
    siginfo_t info;
    while (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

bool DispositionIs(const PcloseSigchldCase &c)
{
    struct sigaction sa;
    sigaction(SIGCHLD, nullptr, &sa);
    return sa.sa_handler == c.handler && (sa.sa_flags & SA_NOCLDWAIT) == c.flags;
}

TEST_P(ProcPcloseSigchld, ChildThatEndedBeforeTheCloseGivesItsStatus)
{
    const PcloseSigchldCase &c = GetParam();
    int rc = proctest::InChild([&c] {
        struct sigaction sa = {};
        sa.sa_handler = c.handler;
        sa.sa_flags = c.flags;
        sigaction(SIGCHLD, &sa, nullptr);
        FILE *fp = QLIBCProcPopen(QLIBC_TEST_PROBE, "r", "/dev/null", "exit=3", nullptr);
        if (!fp)
            return 10;
        proctest::ReadAll(fp);
        AwaitChildsEnd();
        const int status = QLIBCProcPclose(fp);
        if (status != 3 << 8)
            return 1000 + status;
        return DispositionIs(c) ? 0 : 50;
    });
    EXPECT_EQ(rc, 0);
}

// A run-and-wait while a stream is open must not give the stream's child back to the kernel:
// the child here ends only after the run-and-wait, when the close lets go of its pipe.
TEST_P(ProcPcloseSigchld, RunAndWaitMeanwhileKeepsTheStreamsStatus)
{
    const PcloseSigchldCase &c = GetParam();
    int rc = proctest::InChild([&c] {
        struct sigaction sa = {};
        sa.sa_handler = c.handler;
        sa.sa_flags = c.flags;
        sigaction(SIGCHLD, &sa, nullptr);
        FILE *fp = QLIBCProcPopen(QLIBC_TEST_PROBE, "r", "/dev/null", "hold", "exit=3", nullptr);
        if (!fp)
            return 10;
        const int ran = QLIBCProcExecl(QLIBC_TEST_PROBE, 0, "/dev/null", "exit=4", nullptr);
        if (ran != 4)
            return 100 + ran;
        const int status = QLIBCProcPclose(fp);
        if (status != 3 << 8)
            return 1000 + status;
        return DispositionIs(c) ? 0 : 50;
    });
    EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcPcloseSigchld,
                         ::testing::Values(PcloseSigchldCase{"NoChildWait", SIG_DFL, SA_NOCLDWAIT},
                                           PcloseSigchldCase{"Ignored", SIG_IGN, 0},
                                           PcloseSigchldCase{"IgnoredAndNoChildWait", SIG_IGN,
                                                             SA_NOCLDWAIT}),
                         [](const auto &info) { return std::string(info.param.name); });

// Letter p: the program runs as its file's owner; without a record for the owner it never
// runs and the child ends with 127.
TEST(ProcPopen, OwnerCredentials)
{
    testkit::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string program = dir.file("probe");
    std::filesystem::copy_file(ProbePath(), program);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    ASSERT_EQ(chown(program.c_str(), 2, 2), 0);
    FILE *fp = QLIBCProcPopen(program.c_str(), "rp", "-", nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ProbeReport(proctest::ReadAll(fp)).one("uid"), "2,2,2");
    EXPECT_EQ(QLIBCProcPclose(fp), 0);
    ASSERT_EQ(chown(program.c_str(), 54321, 0), 0);
    fp = QLIBCProcPopen(program.c_str(), "rp", "-", nullptr);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(proctest::ReadAll(fp), "");
    int status = QLIBCProcPclose(fp);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
}

} // namespace
