/*
 * Tests QLIBCProcRead, a read on a descriptor. Under a signal storm it is expected to return a
 * byte that arrives at the second signal, but give up with -1 after a third, leaving the byte in
 * the pipe. A short read and end of file come back as read gives them. A failed call, a negative
 * descriptor, a null buffer or a zero count give -1. Errno keeps its preset EDOM throughout, and
 * bad arguments also record QLIB_ERR_BAD_PARAMETERS from proc_read.cpp.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "qlibc.h"
#include "signal_storm.hpp"

namespace {

// Write end and signal count for the handler, which receives only the count.
int gWriteEnd = -1;
int gInjectAt = 0;

// Puts one byte into the empty pipe from inside the handler of the n-th signal: a read still
// trying after that signal gets it, one that gave up does not.
void InjectByte(int count)
{
    if (count == gInjectAt)
        (void)!write(gWriteEnd, "x", 1);
}

struct InterruptCase {
    const char *name;
    int injectAt;
    int expected;
};

void PrintTo(const InterruptCase &c, std::ostream *os)
{
    *os << c.name;
}

class ProcReadInterrupted : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(ProcReadInterrupted, TriesThreeTimesAndKeepsErrno)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    gWriteEnd = fds[1];
    gInjectAt = GetParam().injectAt;
    char buf[8];
    int r;
    int err;
    {
        testkit::SignalStorm storm(InjectByte);
        // A marker value no read here sets: finding it afterwards shows the function restored
        // errno.
        errno = EDOM;
        r = QLIBCProcRead(fds[0], buf, sizeof buf);
        // Taken before the storm's scope closes, so only the call's effect is measured.
        err = errno;
    }
    EXPECT_EQ(r, GetParam().expected);
    EXPECT_EQ(err, EDOM);
    // The byte of a read that gave up is still in the pipe.
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    // Expected 1 means the call took the byte, so the pipe is empty and this read gives -1;
    // expected -1 means the byte is left and this read gives 1.
    EXPECT_EQ(read(fds[0], buf, sizeof buf), GetParam().expected == 1 ? -1 : 1);
    close(fds[0]);
    close(fds[1]);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcReadInterrupted,
                         ::testing::Values(InterruptCase{"DataAfterSecondSignalIsRead", 2, 1},
                                           InterruptCase{"GivesUpAfterThirdSignal", 3, -1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ProcRead, ShortReadIsReturnedAsItIs)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    char buf[100];
    EXPECT_EQ(QLIBCProcRead(fds[0], buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    close(fds[1]);
    // With the writer closed and the pipe drained, read returns 0 for end of file, passed on
    // unchanged.
    EXPECT_EQ(QLIBCProcRead(fds[0], buf, sizeof buf), 0);
    close(fds[0]);
}

TEST(ProcRead, FailureOfTheCallLeavesErrnoAsItWas)
{
    char buf[4];
    errno = EDOM;
    // Descriptor 1000 is taken to be unopened here, so read itself fails.
    EXPECT_EQ(QLIBCProcRead(1000, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EDOM);
}

struct BadCase {
    const char *name;
    int fd;
    bool nullBuf;
    size_t cb;
};

void PrintTo(const BadCase &c, std::ostream *os)
{
    *os << c.name;
}

class ProcReadBadArguments : public ::testing::TestWithParam<BadCase> {};

TEST_P(ProcReadBadArguments, RecordsAndKeepsErrno)
{
    const BadCase &c = GetParam();
    char buf[4];
    QLIBCErrorSet(0x0100, "sentinel", 1);
    errno = EDOM;
    EXPECT_EQ(QLIBCProcRead(c.fd, c.nullBuf ? nullptr : buf, c.cb), -1);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    EXPECT_STREQ(QLIBCErrorGetFile(), "proc_read.cpp");
}

// Descriptor 0 in the null-buffer and zero-count rows is valid, so only the named argument is at
// fault.
INSTANTIATE_TEST_SUITE_P(Cases, ProcReadBadArguments,
                         ::testing::Values(BadCase{"NegativeFd", -1, false, 4},
                                           BadCase{"NullBuffer", 0, true, 4},
                                           BadCase{"ZeroCount", 0, false, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
