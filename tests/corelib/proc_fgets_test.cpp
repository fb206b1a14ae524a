/*
 * Tests QLIBCProcFgets, a line reader on a stream. Under a signal storm it is expected to read a
 * line that arrives at the second signal, but return null once a third signal comes, leaving the
 * line unread. At end of stream, and for a null buffer, a size of zero or below, or a null stream,
 * it returns null. Errno must survive every call unchanged.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "qlibc.h"
#include "signal_storm.hpp"

namespace {

// Write end of the current pipe and the signal count at which to write; they are globals because
// the handler receives only the count.
int gWriteEnd = -1;
int gInjectAt = 0;

// Puts a whole line into the empty pipe from inside the handler of the n-th signal.
void InjectLine(int count)
{
    if (count == gInjectAt)
        (void)!write(gWriteEnd, "x\n", 2);
}

struct InterruptCase {
    const char *name;
    int injectAt;
    bool expectLine;
};

void PrintTo(const InterruptCase &c, std::ostream *os)
{
    *os << c.name;
}

class ProcFgetsInterrupted : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(ProcFgetsInterrupted, TriesThreeTimesAndKeepsErrno)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *fp = fdopen(fds[0], "r");
    ASSERT_NE(fp, nullptr);
    gWriteEnd = fds[1];
    gInjectAt = GetParam().injectAt;
    char buf[16] = {};
    char *r;
    int err;
    {
        testkit::SignalStorm storm(InjectLine);
        // EDOM is a marker no read here produces, so finding it after the call shows the function
        // left errno alone.
        errno = EDOM;
        r = QLIBCProcFgets(buf, sizeof buf, fp);
        // Taken inside the scope, before the storm ends, so only the call's effect on errno is
        // checked.
        err = errno;
    }
    EXPECT_EQ(err, EDOM);
    if (GetParam().expectLine) {
        EXPECT_EQ(r, buf);
        EXPECT_STREQ(buf, "x\n");
    } else {
        EXPECT_EQ(r, nullptr);
        // The line is still there for the next reader.
        close(fds[1]);
        EXPECT_EQ(QLIBCProcFgets(buf, sizeof buf, fp), buf);
        EXPECT_STREQ(buf, "x\n");
    }
    fclose(fp);
    // The other branch has already closed the write end.
    if (GetParam().expectLine)
        close(fds[1]);
}

// The third argument names each instance by its row, giving names such as
// Cases/ProcFgetsInterrupted.GivesUpAfterThirdSignal.
INSTANTIATE_TEST_SUITE_P(Cases, ProcFgetsInterrupted,
                         ::testing::Values(InterruptCase{"LineAfterSecondSignalIsRead", 2, true},
                                           InterruptCase{"GivesUpAfterThirdSignal", 3, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ProcFgets, EndOfStreamIsNullWithErrnoKept)
{
    // /dev/null reads as end of file at once, so no character is ever stored.
    FILE *fp = fopen("/dev/null", "r");
    ASSERT_NE(fp, nullptr);
    char buf[8];
    errno = EDOM;
    EXPECT_EQ(QLIBCProcFgets(buf, sizeof buf, fp), nullptr);
    EXPECT_EQ(errno, EDOM);
    fclose(fp);
}

struct BadCase {
    const char *name;
    bool nullBuf;
    int cb;
    bool nullFp;
};

void PrintTo(const BadCase &c, std::ostream *os)
{
    *os << c.name;
}

class ProcFgetsBadArguments : public ::testing::TestWithParam<BadCase> {};

TEST_P(ProcFgetsBadArguments, RecordsAndKeepsErrno)
{
    const BadCase &c = GetParam();
    FILE *fp = fopen("/dev/null", "r");
    ASSERT_NE(fp, nullptr);
    char buf[8];
    // A sentinel code, so the check below shows that the call itself recorded the bad-parameter
    // error.
    QLIBCErrorSet(0x0100, "sentinel", 1);
    errno = EDOM;
    EXPECT_EQ(QLIBCProcFgets(c.nullBuf ? nullptr : buf, c.cb, c.nullFp ? nullptr : fp), nullptr);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    EXPECT_STREQ(QLIBCErrorGetFile(), "proc_fgets.cpp");
    fclose(fp);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcFgetsBadArguments,
                         ::testing::Values(BadCase{"NullBuffer", true, 8, false},
                                           BadCase{"ZeroSize", false, 0, false},
                                           BadCase{"NegativeSize", false, -1, false},
                                           BadCase{"NullStream", false, 8, true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
