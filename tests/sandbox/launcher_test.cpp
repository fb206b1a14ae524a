// Tests of the appliance sandbox launcher, run on the host: what a sandbox keeps from the host
// and from its siblings, and that it leaves nothing behind however its command ends.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sandbox.hpp"

namespace {

using sandbox::RunProgram;
using sandbox::RunResult;

// The launcher binary's path, fixed at build time through SANDBOX_LAUNCHER.
const std::string kLauncher = SANDBOX_LAUNCHER;

// GTEST_FAIL returns from the test, so the skip is reached only outside CI. Without root, a CI run
// fails and any other run skips.
#define REQUIRE_ROOT()                                                                             \
    do {                                                                                           \
        if (geteuid() != 0) {                                                                      \
            if (sandbox::InCi())                                                                   \
                GTEST_FAIL() << "the appliance sandbox needs root";                                \
            GTEST_SKIP() << "the appliance sandbox needs root";                                    \
        }                                                                                          \
    } while (0)

// Prepends the launcher and "--". For example, {"ipcs", "-s"} becomes {kLauncher, "--", "ipcs",
// "-s"}.
std::vector<std::string> InSandbox(std::vector<std::string> command)
{
    command.insert(command.begin(), {kLauncher, "--"});
    return command;
}

// A launcher left running while the test looks at it from outside.
struct Running {
    pid_t pid = -1;
    int in = -1, out = -1;

    // The child's stdin is the read end of toChild and its stdout the write end of fromChild. dup2
    // leaves the new descriptors 0 and 1 without O_CLOEXEC, so only they survive execv. A failed
    // exec ends the child with 127.
    explicit Running(const std::vector<std::string> &argv)
    {
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            execv(args[0], args.data());
            _exit(127);
        }
        // The parent drops the child's ends so that closing `in` gives the child end of file, and
        // `out` reaches end of file once the child and its heirs are gone.
        close(toChild[0]);
        close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
    }
    // A test that returns early, such as on a failed ASSERT, still kills and reaps the launcher.
    // Wait sets pid to -1 so this is skipped.
    ~Running()
    {
        if (in >= 0)
            close(in);
        if (out >= 0)
            close(out);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Output up to and including the line that starts with `prefix` (empty when it ends first).
    std::string ReadUntil(const std::string &prefix)
    {
        std::string text;
        char c;
        for (;;) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0 || read(out, &c, 1) != 1)
                return "";
            text += c;
            // The search starts before the byte just added, so a trailing newline is not taken as
            // the line's start. For "a\nready\n", the search from index 6 finds index 1, giving
            // start 2 and comparing "ready". An empty prefix matches the first whole line.
            size_t start = text.rfind('\n', text.size() - 2);
            start = start == std::string::npos ? 0 : start + 1;
            if (c == '\n' && text.compare(start, prefix.size(), prefix) == 0)
                return text;
        }
    }
    // Closing `in` lets a command blocked on stdin (cat, or the probe's "wait") finish. Clearing
    // pid keeps the destructor from killing it afterwards.
    int Wait()
    {
        close(in);
        in = -1;
        int status = -1;
        waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
};

// Whether loop device `index` still carries `tag`; looked at through sysfs and its status only.
bool StillAttached(int index, const std::string &tag)
{
    std::string n = std::to_string(index);
    // The sysfs loop directory exists only while the device is bound. The tag is then compared
    // with the backing name the device reports.
    if (access(("/sys/block/loop" + n + "/loop").c_str(), F_OK) != 0)
        return false;
    int fd = open(("/dev/loop" + n).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    loop_info64 info{};
    bool ours = ioctl(fd, LOOP_GET_STATUS64, &info) == 0 &&
                tag == reinterpret_cast<const char *>(info.lo_file_name);
    close(fd);
    return ours;
}

// Splits the probe's "<index>\t<tag>\n". For "7\tabc\n", atoi gives 7 and substr(2, 3) gives
// "abc", with the newline dropped. A line without a tab, such as "" after a timeout, gives index
// -1, which the callers' ASSERT_GE rejects.
std::pair<int, std::string> ParseProbe(const std::string &line)
{
    size_t tab = line.find('\t');
    if (tab == std::string::npos)
        return {-1, ""};
    return {std::atoi(line.c_str()), line.substr(tab + 1, line.size() - tab - 2)};
}

struct StatusCase {
    const char *name;
    const char *script;
    bool exited;
    int code; // exit code, or the signal
};
// Makes gtest print a failing parameter by its name rather than its bytes.
void PrintTo(const StatusCase &c, std::ostream *os)
{
    *os << c.name;
}

class LauncherStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(LauncherStatus, IsTheCommands)
{
    REQUIRE_ROOT();
    const StatusCase &c = GetParam();
    RunResult r = RunProgram(InSandbox({"/bin/sh", "-c", c.script}));
    EXPECT_EQ(r.exited, c.exited) << r.err;
    // The launcher's own end must match the command's. That means the exit code when it exited,
    // else the signal; "exec /no/such" ends sh with 127.
    EXPECT_EQ(c.exited ? r.exitCode : r.signal, c.code) << r.err;
}

// The generator names each case after its StatusCase, for example
// Cases/LauncherStatus.IsTheCommands/Killed.
INSTANTIATE_TEST_SUITE_P(Cases, LauncherStatus,
                         testing::Values(StatusCase{"Success", "exit 0", true, 0},
                                         StatusCase{"Failure", "exit 3", true, 3},
                                         StatusCase{"MinusOne", "exit 255", true, 255},
                                         StatusCase{"NotFound", "exec /no/such", true, 127},
                                         StatusCase{"Killed", "kill -TERM $$", false, SIGTERM}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Launcher, LeavesTheHostsApplianceFilesAlone)
{
    REQUIRE_ROOT();
    const std::vector<std::string> paths = {
        "/etc.defaults", "/tmp/update.progress", "/tmp/update.message", "/var/log/qeltupdate.log",
        "/tmpRoot",      "/sbin/reboot.bak",     "/dev/qeltboot2"};
    // Each path is recorded by inode, size and mtime nanoseconds, or "absent". Any write,
    // replacement, move or creation on the host therefore changes the text.
    auto snapshot = [&paths] {
        std::string s;
        for (const std::string &p : paths) {
            struct stat st;
            s += p +
                 (lstat(p.c_str(), &st) == 0
                      ? " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
                            std::to_string(st.st_mtim.tv_nsec)
                      : " absent") +
                 "\n";
        }
        return s;
    };
    std::string before = snapshot();
    // Every step is chained with &&, so exit code 0 shows each change did happen inside the
    // sandbox.
    RunResult r = RunProgram(InSandbox(
        {"/bin/sh", "-c",
         "echo unique=x > /etc.defaults/VERSION && echo A10 > /tmp/update.progress && "
         "echo k=v > /tmp/update.message && echo line >> /var/log/qeltupdate.log && "
         "touch /tmpRoot/f && mv /sbin/reboot /sbin/reboot.bak && mknod /dev/qeltboot2 b 7 0"}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(snapshot(), before);
}

TEST(Launcher, KeepsEachSandboxsSemaphoresToItself)
{
    REQUIRE_ROOT();
    // The first sandbox makes a semaphore and holds it while the second looks for it.
    Running first(InSandbox(
        {"/bin/sh", "-c", "ipcmk -S 1 >/dev/null && ipcs -s && echo ready && cat >/dev/null"}));
    std::string listing = first.ReadUntil("ready");
    ASSERT_NE(listing, "");
    std::string key;
    std::istringstream rows(listing);
    // Rows of the ipcs listing that start with "0x" carry a key. The last one is kept, cut at the
    // first space.
    for (std::string row; std::getline(rows, row);)
        if (row.rfind("0x", 0) == 0)
            key = row.substr(0, row.find(' '));
    ASSERT_NE(key, "") << listing;

    // The second sandbox must list no semaphore, and the host must have none under that key.
    // semget with no flags fails with ENOENT when the key does not exist; stoul in base 16 accepts
    // the "0x" prefix.
    RunResult second = RunProgram(InSandbox({"ipcs", "-s"}));
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.out.find("0x"), std::string::npos) << second.out;
    EXPECT_EQ(semget(key_t(std::stoul(key, nullptr, 16)), 0, 0), -1) << "visible on the host";
    EXPECT_EQ(errno, ENOENT);

    int status = first.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Launcher, DetachesTheLoopDeviceOfACommandKilledWhileMounted)
{
    REQUIRE_ROOT();
    // The probe mounts the device, prints its line and kills itself with SIGKILL while the mount
    // is still up.
    Running probe(InSandbox({SANDBOX_PROBE, "qeltboot2", "mount", "die"}));
    auto [index, tag] = ParseProbe(probe.ReadUntil(""));
    ASSERT_GE(index, 0);
    int status = probe.Wait();
    // The launcher ends by the same signal as its command.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The launcher returns only once the device is gone.
    EXPECT_FALSE(StillAttached(index, tag));
}

TEST(Launcher, DetachesWhatTheKernelLeftAttached)
{
    REQUIRE_ROOT();
    // "keep" turns autoclear off, so only the launcher's cleanup can detach this device.
    Running probe(InSandbox({SANDBOX_PROBE, "md0", "keep", "die"}));
    auto [index, tag] = ParseProbe(probe.ReadUntil(""));
    ASSERT_GE(index, 0);
    probe.Wait();
    EXPECT_FALSE(StillAttached(index, tag));
}

TEST(Launcher, KilledItselfTakesItsSandboxAndLoopDevicesDown)
{
    REQUIRE_ROOT();
    Running probe(InSandbox({SANDBOX_PROBE, "sda4", "mount", "wait"}));
    auto [index, tag] = ParseProbe(probe.ReadUntil(""));
    ASSERT_GE(index, 0);
    // Checked while the probe waits, so the later check shows a real detach rather than a device
    // that never stayed attached.
    ASSERT_TRUE(StillAttached(index, tag));
    kill(probe.pid, SIGKILL);
    probe.Wait();
    // Nobody is left to detach it: the kernel does once the sandbox's last process is gone.
    bool attached = true;
    // Polls every 10 ms for up to 10 s, since the kernel detaches the device asynchronously.
    for (int waited = 0; attached && waited < 10000; waited += 10) {
        attached = StillAttached(index, tag);
        if (attached)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(attached);
}

TEST(Launcher, WithoutRootTestProgramsSkipOutsideCiAndFailInIt)
{
    REQUIRE_ROOT();
    // env -u CI removes any inherited CI so that only `ci` decides. setpriv then runs the launcher
    // as uid and gid 65534 with no supplementary groups, passing --or-skip.
    auto asNobody = [](bool ci, std::vector<std::string> command) {
        std::vector<std::string> argv = {"env", "-u", "CI"};
        if (ci)
            argv.push_back("CI=true");
        argv.insert(argv.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 kLauncher, "--or-skip", "--"});
        argv.insert(argv.end(), command.begin(), command.end());
        return RunProgram(argv);
    };
    // Without root and outside CI, the command still runs, and APPLIANCE_SANDBOX_UNAVAILABLE
    // carries a reason containing "needs root".
    RunResult r = asNobody(false, {"/bin/sh", "-c", "echo \"$APPLIANCE_SANDBOX_UNAVAILABLE\""});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("needs root"), std::string::npos) << r.out;

    // The kit's tests, run this way, must exit 0 with the skip marker as the very first output and
    // no test started.
    r = asNobody(false, {SANDBOX_KIT_TESTS, "--gtest_filter=SandboxRoot.*"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // Spelled in two pieces: ctest takes the whole marker anywhere in a test's output as a skip.
    const std::string skipped = std::string("[  SKIP") + "PED ] not inside the appliance sandbox";
    EXPECT_EQ(r.out.rfind(skipped, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("needs root"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[ RUN      ]"), std::string::npos) << r.out;

    // With CI set, the same run must fail and say why on stderr.
    r = asNobody(true, {SANDBOX_KIT_TESTS, "--gtest_filter=SandboxRoot.*"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("needs root"), std::string::npos) << r.err;
}

} // namespace
