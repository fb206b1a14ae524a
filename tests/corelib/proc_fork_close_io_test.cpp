#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "proc_child.hpp"
#include "qlibc.h"

namespace {

bool OnNullDevice(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 &&
           minor(st.st_rdev) == 3;
}

TEST(ProcFork, ChildHasItsStandardStreamsOnDevNull)
{
    pid_t pid = QLIBCProcFork();
    if (pid == 0)
        _exit(OnNullDevice(0) && OnNullDevice(1) && OnNullDevice(2) ? 0 : 1);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcFork, FailureRecordsNothing)
{
    int rc = proctest::InChild([] {
        if (!proctest::LoseTheRightToFork())
            return 10;
        QLIBCErrorSet(0x0100, "sentinel", 1);
        if (QLIBCProcFork() != -1)
            return 11;
        return QLIBCErrorGetCode() == 0x0100 ? 0 : 12;
    });
    EXPECT_EQ(rc, 0);
}

} // namespace
