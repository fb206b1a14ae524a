#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "proc_child.hpp"
#include "qlibc.h"

namespace {

TEST(ProcIsAlive, AnswersForProcessesAndNotForGroups)
{
    EXPECT_EQ(QLIBCProcIsAlive(getpid()), 1);
    // kill() takes 0 and -1 as whole groups and would answer "alive".
    EXPECT_EQ(QLIBCProcIsAlive(0), 0);
    EXPECT_EQ(QLIBCProcIsAlive(-1), 0);
    EXPECT_EQ(QLIBCProcIsAlive(-getpgrp()), 0);
    long pidMax = 4194304;
    std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
    EXPECT_EQ(QLIBCProcIsAlive(static_cast<pid_t>(pidMax + 1)), 0); // no process can have it
}

TEST(ProcIsAlive, ProcessOfAnotherUserIsAlive)
{
    // Pid 1 belongs to root; kill() refuses nobody with EPERM.
    int rc = proctest::InChild([] {
        if (!proctest::LoseTheRightToFork())
            return 10;
        return QLIBCProcIsAlive(1) == 1 ? 0 : 11;
    });
    EXPECT_EQ(rc, 0);
}

TEST(ProcIsAlive, ReapedChildIsNotAlive)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    EXPECT_EQ(QLIBCProcIsAlive(pid), 0);
}

} // namespace
