/*
 * Tests QLIBCProcWrite, which returns the count written or -1 and in every case shown leaves errno
 * as the caller set it. The interrupt cases fill a pipe to its last byte and then make only the
 * write end blocking, so the call under test waits while testkit::SignalStorm interrupts it. Drain
 * empties the pipe inside the handler of one chosen signal, and whether the byte then lands tells
 * how many interrupted tries the write makes. Bad arguments are refused with -1 and recorded in
 * the library's error state.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "qlibc.h"
#include "signal_storm.hpp"

namespace {

// Globals because Drain receives only the signal count; both are set before the storm starts.
int gReadEnd = -1;
int gDrainAt = 0;

// Empties the full pipe from inside the handler of the n-th signal: a write still trying after
// that signal lands, one that gave up does not.
void Drain(int count)
{
    static char sink[4096];
    // The read end stays non-blocking, so the drain loop ends with EAGAIN once the pipe is empty
    // instead of hanging inside the handler.
    if (count == gDrainAt)
        while (read(gReadEnd, sink, sizeof sink) > 0) {
        }
}

struct InterruptCase {
    const char *name;
    int drainAt;
    int expected;
};

void PrintTo(const InterruptCase &c, std::ostream *os)
{
    *os << c.name;
}

class ProcWriteInterrupted : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(ProcWriteInterrupted, TriesThreeTimesAndKeepsErrno)
{
    int fds[2];
    // Both ends start non-blocking so the filling loops below stop at EAGAIN rather than block.
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    char block[4096] = {};
    // Whole blocks first, then single bytes: the first loop can leave a few bytes of room, and the
    // second takes them so that even a one-byte write must wait.
    while (write(fds[1], block, sizeof block) > 0) {
    }
    while (write(fds[1], block, 1) > 0) {
    }
    ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0); // the writer blocks; the drain must not
    gReadEnd = fds[0];
    gDrainAt = GetParam().drainAt;
    int r;
    int err;
    {
        testkit::SignalStorm storm(Drain);
        // EDOM is a value no write sets, so any change the call makes shows in err.
        errno = EDOM;
        r = QLIBCProcWrite(fds[1], "y", 1);
        err = errno;
    }
    EXPECT_EQ(r, GetParam().expected);
    EXPECT_EQ(err, EDOM);
    // Only a write that landed left its byte behind.
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    // With the write end closed, an empty pipe reads as end of file: 1 byte comes back when the
    // 'y' landed after the drain, 0 when it did not.
    close(fds[1]);
    char c = 0;
    EXPECT_EQ(read(fds[0], &c, 1), GetParam().expected == 1 ? 1 : 0);
    close(fds[0]);
}

// Drain on signal 2: the try cut by the second signal is repeated and finds room, giving 1. Drain
// on signal 3: the call gives up after the third interrupt, returns -1 and writes nothing.
INSTANTIATE_TEST_SUITE_P(Cases, ProcWriteInterrupted,
                         ::testing::Values(InterruptCase{"RoomAfterSecondSignalIsUsed", 2, 1},
                                           InterruptCase{"GivesUpAfterThirdSignal", 3, -1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ProcWrite, ReturnsTheCountWrittenAndKeepsErrnoOnFailure)
{
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(QLIBCProcWrite(fd, "abcd", 4), 4);
    // Closed before the second call, so fd is stale and that write fails.
    close(fd);
    errno = EDOM;
    EXPECT_EQ(QLIBCProcWrite(fd, "abcd", 4), -1); // EBADF is not shown to the caller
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

class ProcWriteBadArguments : public ::testing::TestWithParam<BadCase> {};

TEST_P(ProcWriteBadArguments, RecordsAndKeepsErrno)
{
    const BadCase &c = GetParam();
    // A sentinel record first, so the checks below prove that the refusal itself was recorded.
    QLIBCErrorSet(0x0100, "sentinel", 1);
    errno = EDOM;
    EXPECT_EQ(QLIBCProcWrite(c.fd, c.nullBuf ? nullptr : "abcd", c.cb), -1);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    EXPECT_STREQ(QLIBCErrorGetFile(), "proc_write.cpp");
}

// fd 1 is a valid descriptor, so in the null-buffer and zero-count cases only that argument can
// cause the refusal.
INSTANTIATE_TEST_SUITE_P(Cases, ProcWriteBadArguments,
                         ::testing::Values(BadCase{"NegativeFd", -1, false, 4},
                                           BadCase{"NullBuffer", 1, true, 4},
                                           BadCase{"ZeroCount", 1, false, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
