// Self-tests of the sandbox kit, run inside the sandbox like every *_sandbox_test.cpp.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sandbox.hpp"

namespace {

using sandbox::RunProgram;

// Uses stat, so a symlink to a directory counts as one; a missing path or any stat failure gives
// false.
bool IsDir(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// What `ls -A dir` lists, less the way down to the source and build trees, which the sandbox
// shows at their own paths (a checkout under /tmp shows up there).
std::string EntriesBesideTheTrees(const std::string &dir)
{
    // Zero-filled, and readlink writes no terminator; its count n gives the length instead.
    char exe[4096] = {};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    // The source file's path and the test program's own path. An entry is dropped when either one
    // starts with "dir/entry/". For example, with dir "/tmp" and a checkout under /tmp/src, entry
    // "src" gives "/tmp/src/", which begins __FILE__. When readlink fails, the empty string
    // matches no entry.
    const std::string trees[] = {__FILE__, n > 0 ? std::string(exe, n) : std::string()};
    std::istringstream in(RunProgram({"ls", "-A", dir}).out);
    std::string rest;
    for (std::string entry; std::getline(in, entry);) {
        // The trailing slash keeps entry "src" from matching a tree under "/tmp/srcs/".
        const std::string path = dir + "/" + entry + "/";
        bool onTheWay = false;
        for (const std::string &tree : trees)
            onTheWay = onTheWay || tree.compare(0, path.size(), path) == 0;
        if (!onTheWay)
            rest += entry + "\n";
    }
    // The remaining entries, one per line; empty when the directory holds nothing but the way to
    // the trees.
    return rest;
}

// Every directory the product expects must exist and be empty apart from the trees, with the
// sandbox's PID, /tmp mode and read-only machine files as stated.
TEST(SandboxRoot, IsAFreshApplianceRoot)
{
    // A private PID namespace: the launcher's init is 1, the test program its first child.
    EXPECT_EQ(getpid(), 2);
    for (const char *dir : {"/etc.defaults", "/tmp", "/var/log", "/volume1", "/tmpRoot", "/boot",
                            "/initrd", "/proc/sys/kernel"}) {
        SCOPED_TRACE(dir);
        ASSERT_TRUE(IsDir(dir));
        EXPECT_EQ(EntriesBesideTheTrees(dir), "") << "a fresh sandbox starts with it empty";
    }
    struct stat st;
    ASSERT_EQ(stat("/tmp", &st), 0);
    // 01777 is the sticky bit plus rwx for everyone, the usual mode of /tmp.
    EXPECT_EQ(st.st_mode & 07777, 01777u);

    // The machine's programs are there, read-only; /usr itself takes the appliance's own files.
    EXPECT_EQ(RunProgram({"sh", "-c", "echo ok"}).out, "ok\n");
    // errno is read right after the failing open, before any other call can change it.
    EXPECT_EQ(open("/usr/bin/updater-sandbox-probe", O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, EROFS);
    // /usr/bin is read-only, yet this path under /usr is writable: the appliance's own tree is
    // laid over the machine's /usr.
    sandbox::WriteFile("/usr/qelt/etc/qeltservice.d/x.json", "{}");
    EXPECT_EQ(sandbox::ReadFile("/usr/qelt/etc/qeltservice.d/x.json"), "{}");

    // The build tree is visible at its own path, so test programs run unchanged.
    EXPECT_EQ(access(sandbox::UpdaterPath().c_str(), X_OK), 0);
}

TEST(SandboxRoot, CommandsReadTheFixturesFiles)
{
    sandbox::WriteFile("/etc.defaults/qeltinfo.conf",
                       "unique=\"qelt_x86_sandbox\"\nsupportuart2=\"yes\"\n");
    // A separate process sees the file the test wrote, so product commands read fixtures written
    // this way.
    sandbox::RunResult r = RunProgram({"grep", "^unique=", "/etc.defaults/qeltinfo.conf"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "unique=\"qelt_x86_sandbox\"\n");
}

TEST(SandboxRoot, KernelFlagsAndInitrdAreTheTestsToSet)
{
    // The value goes through exactly, newline included, as cat shows.
    sandbox::SetKernelFlag("qelt_install_flag", "1\n");
    EXPECT_EQ(RunProgram({"cat", "/proc/sys/kernel/qelt_install_flag"}).out, "1\n");

    // Checked both in this process and from a child, so a program started afterwards sees the same
    // state.
    sandbox::SetInitrd(false);
    EXPECT_FALSE(IsDir("/initrd"));
    EXPECT_NE(RunProgram({"test", "-e", "/initrd"}).exitCode, 0);
    sandbox::SetInitrd(true);
    EXPECT_TRUE(IsDir("/initrd"));
}

// Wraps the device name so the parameterised cases can carry it.
struct DeviceCase {
    const char *name;
};
// Lets gtest print a case as its device name rather than as raw bytes.
void PrintTo(const DeviceCase &c, std::ostream *os)
{
    *os << c.name;
}

class BlockDeviceTest : public testing::TestWithParam<DeviceCase> {};

TEST_P(BlockDeviceTest, MountsAsTheApplianceDoes)
{
    // Each case builds its own image that names the device in zImage, so reading the wrong image
    // would show.
    const std::string name = GetParam().name;
    std::string image = sandbox::MakeExt2Image(
        {{"zImage", "kernel of " + name}, {"etc/VERSION", "buildnumber=\"7135\"\n", 0600}});
    // Same device number as the loop device: /dev/<name> is a second node for it.
    sandbox::BlockDevice dev(name, image);
    ASSERT_EQ(dev.path(), "/dev/" + name);
    struct stat st, loop;
    ASSERT_EQ(stat(dev.path().c_str(), &st), 0);
    ASSERT_EQ(stat(dev.loopPath().c_str(), &loop), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_EQ(st.st_rdev, loop.st_rdev);

    // mkdir must succeed, so /tmp/bootmnt must not exist when each case begins.
    ASSERT_EQ(mkdir("/tmp/bootmnt", 0755), 0);
    sandbox::RunResult r = RunProgram({"mount", dev.path(), "/tmp/bootmnt"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Looks for the device, mount point and type together in one line; on failure the whole table
    // is printed.
    EXPECT_NE(sandbox::ReadFile("/proc/mounts").find(dev.path() + " /tmp/bootmnt ext2 "),
              std::string::npos)
        << sandbox::ReadFile("/proc/mounts");
    EXPECT_EQ(sandbox::ReadFile("/tmp/bootmnt/zImage"), "kernel of " + name);
    ASSERT_EQ(stat("/tmp/bootmnt/etc/VERSION", &st), 0);
    // The 0600 given in ImageFile survives into the image, apart from the mode that every other
    // file gets.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    sandbox::WriteFile("/tmp/bootmnt/new", "written through the mount");
    r = RunProgram({"umount", "/tmp/bootmnt"});
    ASSERT_EQ(r.exitCode, 0) << r.err;

    // What was written reached the image.
    r = RunProgram({"mount", "-o", "ro", dev.path(), "/tmp/bootmnt"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(sandbox::ReadFile("/tmp/bootmnt/new"), "written through the mount");
    EXPECT_EQ(RunProgram({"umount", "/tmp/bootmnt"}).exitCode, 0);
}

// The name generator gives case names such as
// ApplianceNames/BlockDeviceTest.MountsAsTheApplianceDoes/sda1.
INSTANTIATE_TEST_SUITE_P(ApplianceNames, BlockDeviceTest,
                         testing::Values(DeviceCase{"sda1"}, DeviceCase{"sda4"}, DeviceCase{"md0"},
                                         DeviceCase{"qeltboot1"}, DeviceCase{"qeltboot2"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BlockDevice, WholeDiskHasTheImagesSize)
{
    // 64 << 20 = 67108864 bytes; BLKGETSIZE64 reports the size in bytes, so the two must be equal.
    const uint64_t size = 64ull << 20;
    sandbox::BlockDevice disk("sda", sandbox::MakeBlankImage(size));
    int fd = open("/dev/sda", O_RDONLY);
    ASSERT_GE(fd, 0);
    uint64_t bytes = 0;
    EXPECT_EQ(ioctl(fd, BLKGETSIZE64, &bytes), 0);
    close(fd);
    EXPECT_EQ(bytes, size);
}

// loop0 and loop1 are the machine's even while free; several devices at once each get their
// own loop device from loop2 upward, attached with their own tag.
TEST(BlockDevice, TakesLoopDevicesFromLoop2Upward)
{
    // An empty image, attached read-only three times at once.
    const std::string image = sandbox::MakeExt2Image({});
    sandbox::BlockDevice a("sda1", image, true), b("sda4", image, true), c("md0", image, true);
    std::set<int> taken;
    for (const sandbox::BlockDevice *dev : {&a, &b, &c}) {
        EXPECT_GE(dev->loopIndex(), 2) << dev->path();
        taken.insert(dev->loopIndex());
        int fd = open(dev->loopPath().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << dev->loopPath();
        loop_info64 info{};
        EXPECT_EQ(ioctl(fd, LOOP_GET_STATUS64, &info), 0);
        // lo_file_name is the name the loop device shows, which the kit sets to the tag.
        EXPECT_EQ(reinterpret_cast<const char *>(info.lo_file_name), dev->tag());
        close(fd);
    }
    // Three different indices in the set prove that no two devices share a loop device.
    EXPECT_EQ(taken.size(), 3u);
}

TEST(BlockDevice, DetachesItsLoopDeviceWhenDestroyed)
{
    int index;
    std::string tag;
    {
        sandbox::BlockDevice dev("qeltboot2", sandbox::MakeExt2Image({}));
        index = dev.loopIndex();
        tag = dev.tag();
    }
    // The /dev/<name> node goes together with the loop device.
    EXPECT_NE(access("/dev/qeltboot2", F_OK), 0);
    // The device is free now, or already another sandbox's; either way no longer ours.
    unsigned maj = 0, min = 0;
    // sysfs gives the device number as "major:minor\n"; sscanf needs both fields.
    std::string number = sandbox::ReadFile("/sys/block/loop" + std::to_string(index) + "/dev");
    ASSERT_EQ(std::sscanf(number.c_str(), "%u:%u", &maj, &min), 2);
    std::string node = "/tmp/loop-probe";
    // A node of the test's own in /tmp opens the loop device by its numbers.
    ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, makedev(maj, min)), 0);
    int fd = open(node.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    loop_info64 info{};
    // ENXIO means no file is attached. A device that is attached must carry another tag than ours.
    if (ioctl(fd, LOOP_GET_STATUS64, &info) == 0)
        EXPECT_NE(reinterpret_cast<const char *>(info.lo_file_name), tag);
    else
        EXPECT_EQ(errno, ENXIO);
    close(fd);
}

// Exactly two lines are expected at first, so the log must start empty for this case.
TEST(Syslog, CapturesWhatTheProgramsLog)
{
    // Without openlog, as the product logs.
    syslog(LOG_ERR, "%s:%d Failed to %s[0x%04X %s:%d]", "updater.cpp", 120, "QLIBCFileSetKeyValue",
           0x0900, "file_set_key_value.cpp", 77);
    // The child logs too; waitpid makes sure its datagram was sent before Syslog is read.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        syslog(LOG_DEBUG, "%s(%d): parameter error\n", "QELTBootSemGet", 31);
        _exit(0);
    }
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    std::vector<sandbox::SyslogLine> lines = sandbox::Syslog();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].priority, LOG_USER | LOG_ERR);
    EXPECT_EQ(lines[0].level(), LOG_ERR);
    // Without openlog, glibc takes the program's short name as ident.
    EXPECT_EQ(lines[0].ident, program_invocation_short_name);
    EXPECT_EQ(lines[0].message,
              "updater.cpp:120 Failed to QLIBCFileSetKeyValue[0x0900 file_set_key_value.cpp:77]");
    EXPECT_EQ(lines[1].level(), LOG_DEBUG);
    // The trailing newline passed to syslog is kept in message.
    EXPECT_EQ(lines[1].message, "QELTBootSemGet(31): parameter error\n");

    // A burst larger than a socket queue is neither lost nor blocks the writer.
    for (int i = 0; i < 500; ++i)
        syslog(LOG_ERR, "line %d", i);
    // Syslog waits until everything sent before it is stored, so all 500 lines are there: 2
    // earlier plus 500 gives 502.
    lines = sandbox::Syslog();
    ASSERT_EQ(lines.size(), 502u);
    EXPECT_EQ(lines.back().message, "line 499");
}

TEST(Syslog, RewritesOnlyTheSourcePositions)
{
    using sandbox::Prefix;
    struct Case {
        std::string message, numbered, allNumbered, dropped;
    };
    // Columns: the logged text, then its Numbered, AllNumbered and Dropped forms. The "(10)bad"
    // case shows that Dropped needs a blank or ": " after the position and otherwise keeps the
    // text whole. "x.cpp: 12" is no position at all.
    const Case cases[] = {
        {"updater.cpp:120 Failed [0x0900 file_set_key_value.cpp:77]\n",
         "updater.cpp:N Failed [0x0900 file_set_key_value.cpp:77]\n",
         "updater.cpp:N Failed [0x0900 file_set_key_value.cpp:N]\n",
         "Failed [0x0900 file_set_key_value.cpp:77]\n"},
        {"lib/system/x.cpp:7 text", "lib/system/x.cpp:N text", "lib/system/x.cpp:N text", "text"},
        {"updt_execute.cpp:21 UPDTExecute(22): failed, ret = 1",
         "updt_execute.cpp:N UPDTExecute(N): failed, ret = 1",
         "updt_execute.cpp:N UPDTExecute(N): failed, ret = 1", "UPDTExecute(22): failed, ret = 1"},
        {"updt_copy_file.cpp:42(Copy) open [a] error: (2) x.",
         "updt_copy_file.cpp:N(Copy) open [a] error: (2) x.",
         "updt_copy_file.cpp:N(Copy) open [a] error: (2) x.", "open [a] error: (2) x."},
        {"boot/boot_lock.cpp(50): failed", "boot/boot_lock.cpp(N): failed",
         "boot/boot_lock.cpp(N): failed", "failed"},
        {"fs_get_fs_avail_size.cpp(10)bad parameter", "fs_get_fs_avail_size.cpp(N)bad parameter",
         "fs_get_fs_avail_size.cpp(N)bad parameter", "fs_get_fs_avail_size.cpp(10)bad parameter"},
        {"UPDTMSysDoPatch(82): NEED RE-PARTITION!!", "UPDTMSysDoPatch(N): NEED RE-PARTITION!!",
         "UPDTMSysDoPatch(N): NEED RE-PARTITION!!", "NEED RE-PARTITION!!"},
        // Figures in the text are not positions.
        {"x.cpp:5 not resizeable. (1333331) Call(7): 8",
         "x.cpp:N not resizeable. (1333331) Call(7): 8",
         "x.cpp:N not resizeable. (1333331) Call(7): 8", "not resizeable. (1333331) Call(7): 8"},
        {"x.cpp:5 QLIBCFileGetKeyValue(12) failed", "x.cpp:N QLIBCFileGetKeyValue(12) failed",
         "x.cpp:N QLIBCFileGetKeyValue(12) failed", "QLIBCFileGetKeyValue(12) failed"},
        {"semop fail semid 3 errno 22\n", "semop fail semid 3 errno 22\n",
         "semop fail semid 3 errno 22\n", "semop fail semid 3 errno 22\n"},
        {"x.cpp: 12 text", "x.cpp: 12 text", "x.cpp: 12 text", "x.cpp: 12 text"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(sandbox::RewritePrefix(c.message, Prefix::Kept), c.message);
        EXPECT_EQ(sandbox::RewritePrefix(c.message, Prefix::Numbered), c.numbered);
        EXPECT_EQ(sandbox::RewritePrefix(c.message, Prefix::AllNumbered), c.allNumbered);
        EXPECT_EQ(sandbox::RewritePrefix(c.message, Prefix::Dropped), c.dropped);
    }

    // The lines after the mark, at the level asked for or at any.
    syslog(LOG_ERR, "a.cpp:1 before");
    // The mark: only lines logged after it count below.
    const size_t from = sandbox::Syslog().size();
    syslog(LOG_ERR, "a.cpp:2 error");
    syslog(LOG_DEBUG, "a.cpp:3 debug");
    // LOG_ERR excludes the debug line; with kAnyLevel both come back, in the order they were
    // logged.
    EXPECT_EQ(sandbox::SyslogSince(from, LOG_ERR, Prefix::Numbered),
              std::vector<std::string>{"a.cpp:N error"});
    EXPECT_EQ(sandbox::SyslogSince(from, sandbox::kAnyLevel, Prefix::Dropped),
              (std::vector<std::string>{"error", "debug"}));
}

TEST(Fakes, RecordTheirCallsAndDoNothingElse)
{
    // Zero-filled so that the readlink results, which carry no terminator, compare as strings.
    char target[64] = {};
    ASSERT_GT(readlink("/sbin/poweroff", target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/sbin/reboot");
    ASSERT_GT(readlink("/sbin/halt", target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/sbin/reboot");

    // Each of these succeeds without acting; the calls are only recorded. The shell finds halt
    // through PATH.
    EXPECT_EQ(RunProgram({"/sbin/poweroff"}).exitCode, 0);
    EXPECT_EQ(RunProgram({"sh", "-c", "/sbin/reboot -f && halt"}).exitCode, 0);

    const std::string line =
        "/dev/sda3           100       199       100  fd  Linux raid autodetect\n";
    sandbox::SetSfdiskOutput(3, line);
    // Partition 3 has output set, so it is printed byte for byte. Partition 1 has none, so the
    // fake fails with status 1 and prints nothing.
    sandbox::RunResult r = RunProgram({"/sbin/sfdisk", "-l", "-uS", "-N3", "/dev/sda"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, line);
    r = RunProgram({"/sbin/sfdisk", "-l", "-uS", "-N1", "/dev/sda"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");

    std::vector<sandbox::Call> calls = sandbox::Calls();
    // Five calls: poweroff, reboot -f, halt, and the two sfdisk calls, in that order.
    ASSERT_EQ(calls.size(), 5u);
    using Args = std::vector<std::string>;
    EXPECT_EQ(calls[0].program, "/sbin/poweroff");
    EXPECT_EQ(calls[0].args, Args{});
    EXPECT_EQ(calls[1].program, "/sbin/reboot");
    EXPECT_EQ(calls[1].args, Args{"-f"});
    EXPECT_EQ(calls[2].program, "/sbin/halt");
    EXPECT_EQ(calls[3].program, "/sbin/sfdisk");
    EXPECT_EQ(calls[3].args, (Args{"-l", "-uS", "-N3", "/dev/sda"}));
    EXPECT_EQ(calls[4].args, (Args{"-l", "-uS", "-N1", "/dev/sda"}));
}

// The POSIX cksum CRC, written from its definition, to judge the stand-in by.
uint32_t PosixCrc(const std::string &data)
{
    // MSB-first CRC with polynomial 0x04C11DB7, starting from 0, over the bytes and then over the
    // length, then complemented. Empty data feeds nothing, so the result is ~0 = 4294967295.
    uint32_t crc = 0;
    auto feed = [&crc](uint8_t byte) {
        crc ^= uint32_t(byte) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    };
    for (unsigned char c : data)
        feed(c);
    // The length goes least significant byte first, with as many bytes as it needs: 6 feeds 0x06
    // once, 300000 (0x0493E0) feeds E0, 93, 04, and 0 feeds nothing.
    for (uint64_t n = data.size(); n; n >>= 8)
        feed(uint8_t(n));
    return ~crc;
}

TEST(Cksum, TakesTheAppliancesAlgorithmOption)
{
    // Bytes that vary with i, making a file larger than a single read.
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char(i * 7 + i / 251);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"/tmp/empty", ""}, {"/tmp/hello", "hello\n"}, {"/tmp/with space", "x"}, {"/tmp/big", big}};
    for (const auto &[path, data] : files) {
        SCOPED_TRACE(path);
        sandbox::WriteFile(path, data);
        // cksum prints "CRC size", followed by the file name when one is given.
        std::string expected = std::to_string(PosixCrc(data)) + " " + std::to_string(data.size());
        // Both with the appliance's -o 3 and with no option, the result must match the definition.
        for (const std::vector<std::string> &argv :
             {std::vector<std::string>{"/usr/bin/cksum", "-o", "3", path},
              std::vector<std::string>{"/usr/bin/cksum", path}}) {
            sandbox::RunResult r = RunProgram(argv);
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.out, expected + " " + path + "\n");
        }
    }
    // Read from stdin, the output has no file name.
    sandbox::RunResult r = RunProgram({"/usr/bin/cksum", "-o", "3"}, {.input = "hello\n"});
    EXPECT_EQ(r.out, std::to_string(PosixCrc("hello\n")) + " 6\n");

    r = RunProgram({"/usr/bin/cksum", "-o", "3", "/tmp/missing"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("cksum: /tmp/missing"), std::string::npos) << r.err;
    // Any algorithm other than 3 must fail.
    r = RunProgram({"/usr/bin/cksum", "-o", "1", "/tmp/hello"});
    EXPECT_NE(r.exitCode, 0) << "another algorithm than 3 is refused, not silently replaced";

    EXPECT_EQ(sandbox::Calls().back().args, (std::vector<std::string>{"-o", "1", "/tmp/hello"}));
}

TEST(SerialPort, CarriesBytesBothWays)
{
    // The default name gives /dev/ttyS1.
    sandbox::SerialPort port;
    EXPECT_EQ(port.path(), "/dev/ttyS1");
    // O_NOCTTY keeps the test from taking the line as its controlling terminal.
    int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(isatty(fd), 1);
    ASSERT_EQ(write(fd, "C\n\x01", 3), 3);
    // Raw mode: a newline or a control byte arrives as it was written.
    EXPECT_EQ(port.ReadExactly(3), "C\n\x01") << "raw: no newline translation";
    ASSERT_EQ(write(port.fd(), "ok", 2), 2);
    char buf[2];
    ASSERT_EQ(read(fd, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "ok");
    close(fd);

    // Written by a program that is gone by the time the test reads.
    EXPECT_EQ(RunProgram({"sh", "-c", "printf A > /dev/ttyS1"}).exitCode, 0);
    EXPECT_EQ(port.ReadExactly(1), "A");
    // Read does not wait; ReadExactly has already consumed everything that was sent.
    EXPECT_EQ(port.Read(), "");
}

TEST(RunProgram, CollectsStatusAndBothStreams)
{
    // cat copies the input, pwd shows cwd, echo shows the added variables, and the shell exits
    // with 255.
    sandbox::RunResult r = RunProgram(
        {"sh", "-c", "cat; echo err >&2; pwd; echo \"$EXTRA $HOME\"; exit 255"},
        {.cwd = "/etc.defaults", .input = "in\n", .env = {"EXTRA=extra", "HOME=/volume1"}});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, "in\n/etc.defaults\nextra /volume1\n");
    EXPECT_EQ(r.err, "err\n");

    // The shell kills itself, so RunResult reports the signal and no exit.
    r = RunProgram({"sh", "-c", "kill -KILL $$"});
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGKILL);

    // An absent program cannot be started, so RunProgram throws instead of returning a result.
    EXPECT_THROW(RunProgram({"/sbin/no-such-program"}), std::runtime_error);
}

// The programs of this build are started under the name the test gives, also when they go
// through an emulator; the machine's own programs never do.
TEST(RunProgram, StartsTheBuildsProgramsUnderTheirGivenName)
{
    // SANDBOX_PROBE is the probe program's path; each row expects its output to be the name it was
    // started under.
    const std::string probe = SANDBOX_PROBE;
    // The probe's directory, used as cwd for the relative row and appended to PATH for the PATH
    // row.
    const std::string dir = probe.substr(0, probe.rfind('/'));
    // bash runs "$@" (the probe and its arguments) under the name given as $0.
    const std::string renaming = "exec -a \"$0\" \"$@\"";
    struct Row {
        const char *label;
        std::vector<std::string> argv;
        std::string cwd;
        std::string name;
    };
    const Row rows[] = {
        {"directly", {probe, "argv0"}, "", probe},
        {"by a relative path", {"./sandbox-probe", "argv0"}, dir, "./sandbox-probe"},
        {"through PATH", {"sandbox-probe", "argv0"}, "", "sandbox-probe"},
        {"renamed by bash",
         {"bash", "-c", renaming, "/volume1/upd@te/updater", probe, "argv0"},
         "",
         "/volume1/upd@te/updater"},
        {"renamed after a wrapper",
         {"timeout", "60", "bash", "-c", renaming, "odd name", probe, "argv0"},
         "",
         "odd name"},
    };
    // PATH is extended so that the bare name resolves, and it is restored after the rows.
    const std::string path = std::getenv("PATH");
    ASSERT_EQ(setenv("PATH", (path + ":" + dir).c_str(), 1), 0);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        sandbox::RunResult r = RunProgram(row.argv, {.cwd = row.cwd});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, row.name + "\n");
    }
    setenv("PATH", path.c_str(), 1);
    // A host program keeps its own machine: a shell's $0 is what bash was given.
    EXPECT_EQ(RunProgram({"bash", "-c", "echo \"$0\"", "named"}).out, "named\n");
}

// Reads the 16-bit e_machine field at bytes 18 and 19 of an ELF header, little-endian; -1 when the
// file is short or cannot be opened.
TEST(RunProgram, KnowsWhetherTheTestsRunUnderAnEmulator)
{
    // Built for another machine than the host's tools exactly when the stage emulates it.
    auto machine = [](const char *path) {
        unsigned char head[20] = {};
        std::FILE *f = std::fopen(path, "rb");
        const bool read = f && std::fread(head, 1, sizeof head, f) == sizeof head;
        if (f)
            std::fclose(f);
        return read ? head[18] | head[19] << 8 : -1;
    };
    ASSERT_NE(machine("/bin/sh"), -1);
    // Emulated() must be true exactly when this test program is built for another machine than
    // /bin/sh.
    EXPECT_EQ(sandbox::Emulated(), machine("/proc/self/exe") != machine("/bin/sh"));
}

TEST(Updater, RunsInsideTheSandbox)
{
    // -h only has to finish without a signal and print something.
    sandbox::RunResult r = RunProgram({sandbox::UpdaterPath(), "-h"});
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_NE(r.out + r.err, "");
}

} // namespace
