/*
 * Tests QLIBCProcFork. Its child must have descriptors 0, 1 and 2 on the null device. A fork the
 * system refuses must return -1, log the failure, and leave the recorded error code in place.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_syslog.hpp"
#include "proc_child.hpp"
#include "qlibc.h"

namespace {

// Compares device numbers, the character device 1,3 being /dev/null on Linux, so any path to it
// matches.
bool OnNullDevice(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 &&
           minor(st.st_rdev) == 3;
}

TEST(ProcFork, ChildHasItsStandardStreamsOnDevNull)
{
    pid_t pid = QLIBCProcFork();
    // The child answers only through its exit status; _exit keeps it from running the test
    // framework's teardown.
    if (pid == 0)
        _exit(OnNullDevice(0) && OnNullDevice(1) && OnNullDevice(2) ? 0 : 1);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcFork, FailureIsLoggedAndRecordsNothing)
{
    const testkit::ChildRun run = testkit::RunLogged([] {
        if (!proctest::LoseTheRightToFork())
            return std::string("cannot take the right to fork");
        QLIBCErrorSet(0x0100, "sentinel", 1);
        const int result = QLIBCProcFork();
        return "result=" + std::to_string(result) + " code=" + std::to_string(QLIBCErrorGetCode());
    });
    // 256 is the sentinel 0x0100, so the failed fork recorded nothing.
    EXPECT_EQ(run.out, "result=-1 code=256") << run.log;
    EXPECT_TRUE(std::regex_search(
        run.log, std::regex("<11>[^\\n]*: proc_fork_close_io\\.cpp:[0-9]+ fork error, "
                            "errno=Resource temporarily unavailable\n")))
        << run.log;
}

} // namespace
