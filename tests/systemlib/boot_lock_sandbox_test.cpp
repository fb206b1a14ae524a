// The boot-device lock and mount, with real ext2 images on loop devices, the real System V
// semaphore (private to each sandbox) and the kernel flag files on the sandbox's tmpfs.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "child.hpp"
#include "qelt.h"
#include "sandbox.hpp"

namespace {

constexpr key_t kBootSemKey = static_cast<key_t>(0x87222760u);
constexpr char kInstallFlag[] = "/proc/sys/kernel/qelt_install_flag";

// The boot semaphore's value, or -1 when the set does not exist.
int SemValue()
{
    int id = semget(kBootSemKey, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

// The mount-table line of a mount point, or "" when nothing is mounted there.
std::string MountOf(const std::string &mountPoint)
{
    std::ifstream in("/proc/mounts");
    std::string dev, mp, type, rest;
    while (in >> dev >> mp >> type && std::getline(in, rest))
        if (mp == mountPoint)
            return dev + " " + mp + " " + type;
    return "";
}

// What the product logged since `from`, with source lines replaced by N.
std::vector<std::string> LoggedSince(size_t from)
{
    std::vector<std::string> got;
    const std::vector<sandbox::SyslogLine> lines = sandbox::Syslog();
    for (size_t i = from; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].level(), LOG_ERR) << lines[i].message;
        got.push_back(sandbox::RewritePrefix(lines[i].message, sandbox::Prefix::Numbered));
    }
    return got;
}

// The child's exit status (128 + signal when a signal ended it); -1 when it was still running
// after a generous bound (a take that never returns) and had to be killed.
int WaitChild(pid_t pid)
{
    int status = 0;
    if (!testkit::WaitWithin(pid, 30, &status)) {
        ADD_FAILURE() << "child " << pid << " never ended: it is blocked, killed";
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Returns once another process waits in the take of the boot semaphore, or fd (when not -1)
// has something to read because that process already got past it.
void WaitForTaker(int fd)
{
    const int id = semget(kBootSemKey, 1, 0);
    ASSERT_GE(id, 0);
    struct pollfd pfd = {fd, POLLIN, 0};
    for (int i = 0; semctl(id, 0, GETNCNT) < 1; ++i) {
        ASSERT_LT(i, 60000) << "no process ever waited for the lock";
        if (poll(&pfd, 1, 1) > 0)
            return;
    }
}

TEST(BootLock, UnlockMountsAndLockUnmountsOnAUsbBootUnit)
{
    sandbox::SetKernelFlag("qelt_dyn_module", "1\n");
    sandbox::SetKernelFlag("qelt_install_flag", "");
    sandbox::BlockDevice dev("qeltboot2", sandbox::MakeExt2Image({{"zImage", "kernel"}}));

    ASSERT_EQ(QELTBootPartitionUnlock(), 0);
    EXPECT_EQ(MountOf("/tmp/bootmnt"), "/dev/qeltboot2 /tmp/bootmnt ext2");
    EXPECT_EQ(sandbox::ReadFile("/tmp/bootmnt/zImage"), "kernel");
    EXPECT_EQ(sandbox::ReadFile(kInstallFlag), "1");
    EXPECT_EQ(SemValue(), 0);

    EXPECT_EQ(QELTBootPartitionLock(), 0);
    EXPECT_EQ(MountOf("/tmp/bootmnt"), "");
    EXPECT_EQ(sandbox::ReadFile(kInstallFlag), "0");
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(LoggedSince(0), std::vector<std::string>{});
}

TEST(BootLock, InstallFlagIsNeverOpenedOnOtherUnits)
{
    // A directory cannot be opened for writing: any attempt would log.
    ASSERT_EQ(mkdir(kInstallFlag, 0755), 0);
    sandbox::BlockDevice dev("qeltboot2", sandbox::MakeExt2Image({}));
    for (const char *dyn : std::initializer_list<const char *>{nullptr, "0\n"}) {
        if (dyn)
            sandbox::SetKernelFlag("qelt_dyn_module", dyn);
        const size_t from = sandbox::Syslog().size();
        ASSERT_EQ(QELTBootPartitionUnlock(), 0);
        EXPECT_EQ(QELTBootPartitionLock(), 0);
        EXPECT_EQ(SemValue(), 1);
        std::vector<std::string> logged = LoggedSince(from);
        if (!dyn) { // the missing flag file itself is worth a line, the install flag is not
            EXPECT_EQ(logged, std::vector<std::string>(
                                  2, "manutil/manutil_is_usb_boot.cpp(N): failed to open "
                                     "/proc/sys/kernel/qelt_dyn_module"));
        } else {
            EXPECT_EQ(logged, std::vector<std::string>{});
        }
    }
}

struct UsbFlagCase {
    const char *name;
    const char *contents; // nullptr: no file
    int expected;
    bool logsEof;
};
void PrintTo(const UsbFlagCase &c, std::ostream *os)
{
    *os << c.name;
}

class UsbBootFlag : public testing::TestWithParam<UsbFlagCase> {};

TEST_P(UsbBootFlag, IsNonZeroInteger)
{
    const UsbFlagCase &c = GetParam();
    if (c.contents)
        sandbox::SetKernelFlag("qelt_dyn_module", c.contents);
    const size_t from = sandbox::Syslog().size();
    EXPECT_EQ(QELTManutilIsUsbBoot(), c.expected);
    std::vector<std::string> logged = LoggedSince(from);
    if (c.logsEof) {
        EXPECT_EQ(logged,
                  std::vector<std::string>{"manutil/manutil_is_usb_boot.cpp:N fgets failed for "
                                           "SZF_SYS_HAS_DYN_MODULE"});
    } else if (c.contents) {
        EXPECT_EQ(logged, std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbBootFlag,
                         testing::Values(UsbFlagCase{"Missing", nullptr, 0, false},
                                         UsbFlagCase{"Zero", "0\n", 0, false},
                                         UsbFlagCase{"One", "1\n", 1, false},
                                         UsbFlagCase{"Two", "2", 1, false},
                                         UsbFlagCase{"MinusOne", "-1\n", 1, false},
                                         UsbFlagCase{"NotANumber", "abc\n", 0, false},
                                         UsbFlagCase{"Empty", "", 0, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Unlocks that fail: the lock must be given back and nothing left mounted.
struct MountFailCase {
    const char *name;
    std::vector<std::string> logged;
};
void PrintTo(const MountFailCase &c, std::ostream *os)
{
    *os << c.name;
}

class BootUnlockFailure : public testing::TestWithParam<MountFailCase> {};

TEST_P(BootUnlockFailure, GivesTheLockBack)
{
    const std::string name = GetParam().name;
    sandbox::SetKernelFlag("qelt_dyn_module", "0\n");
    std::unique_ptr<sandbox::BlockDevice> dev;
    if (name == "AlreadyMounted") {
        dev = std::make_unique<sandbox::BlockDevice>("qeltboot2", sandbox::MakeExt2Image({}));
        ASSERT_EQ(mkdir("/tmp/bootmnt", 0755), 0);
        ASSERT_EQ(sandbox::RunProgram({"mount", "/dev/qeltboot2", "/tmp/bootmnt"}).exitCode, 0);
    } else if (name == "Unformatted") {
        dev = std::make_unique<sandbox::BlockDevice>("qeltboot2", sandbox::MakeBlankImage(1 << 20));
    } else if (name == "MountPointIsAFile") {
        dev = std::make_unique<sandbox::BlockDevice>("qeltboot2", sandbox::MakeExt2Image({}));
        sandbox::WriteFile("/tmp/bootmnt", "");
    } else if (name == "MountPointIsALinkToADirectory") {
        dev = std::make_unique<sandbox::BlockDevice>("qeltboot2", sandbox::MakeExt2Image({}));
        ASSERT_EQ(mkdir("/volume1/elsewhere", 0755), 0);
        ASSERT_EQ(symlink("/volume1/elsewhere", "/tmp/bootmnt"), 0);
    } else if (name == "MountPointOfAnotherUser") {
        // Its owner could swap it for a link between the check and the mount.
        dev = std::make_unique<sandbox::BlockDevice>("qeltboot2", sandbox::MakeExt2Image({}));
        ASSERT_EQ(mkdir("/tmp/bootmnt", 0755), 0);
        ASSERT_EQ(chown("/tmp/bootmnt", 65534, 65534), 0);
    }
    const std::string before = MountOf("/tmp/bootmnt");
    const size_t from = sandbox::Syslog().size();

    EXPECT_EQ(QELTBootPartitionUnlock(), -1);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(MountOf("/tmp/bootmnt"), before);
    EXPECT_EQ(MountOf("/volume1/elsewhere"), "");
    EXPECT_EQ(LoggedSince(from), GetParam().logged);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootUnlockFailure,
    testing::Values(
        // EBUSY from ext2 ends it at once: no vfat try, no message.
        MountFailCase{"AlreadyMounted", {}},
        // The message carries the errno of the vfat try, which this kernel cannot mount
        // (ENODEV) whatever the device holds.
        MountFailCase{"Unformatted",
                      {"boot/boot_lock.cpp(N): failed to mount boot device /dev/qeltboot2 "
                       "/tmp/bootmnt (errno:19)"}},
        MountFailCase{"NoDevice",
                      {"boot/boot_lock.cpp(N): failed to mount boot device /dev/qeltboot2 "
                       "/tmp/bootmnt (errno:19)"}},
        MountFailCase{"MountPointIsAFile", {"boot/boot_lock.cpp(N): failed to mkdir."}},
        MountFailCase{"MountPointIsALinkToADirectory",
                      {"boot/boot_lock.cpp(N): failed to mount boot device /dev/qeltboot2 "
                       "/tmp/bootmnt (errno:20)"}},
        MountFailCase{"MountPointOfAnotherUser",
                      {"boot/boot_lock.cpp(N): failed to mount boot device /dev/qeltboot2 "
                       "/tmp/bootmnt (errno:1)"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(BootLock, InstallFlagThatCannotBeSetFailsTheUnlock)
{
    sandbox::SetKernelFlag("qelt_dyn_module", "1\n");
    sandbox::BlockDevice dev("qeltboot2", sandbox::MakeExt2Image({}));
    struct {
        const char *name;
        std::string message;
    } cases[] = {
        {"directory", "boot/boot_lock.cpp(N): failed to open " + std::string(kInstallFlag)},
        {"full", "boot/boot_lock.cpp(N): failed to inc refcnt on " + std::string(kInstallFlag)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(kInstallFlag);
        rmdir(kInstallFlag);
        if (std::string(c.name) == "directory")
            ASSERT_EQ(mkdir(kInstallFlag, 0755), 0);
        else
            ASSERT_EQ(symlink("/dev/full", kInstallFlag), 0);
        const size_t from = sandbox::Syslog().size();
        EXPECT_EQ(QELTBootPartitionUnlock(), -1);
        EXPECT_EQ(SemValue(), 1);
        EXPECT_EQ(MountOf("/tmp/bootmnt"), "");
        EXPECT_EQ(LoggedSince(from), std::vector<std::string>{c.message});
    }
}

TEST(BootLock, LockWithoutHoldingNeitherRaisesTheSemaphoreNorClearsTheFlag)
{
    sandbox::SetKernelFlag("qelt_dyn_module", "1\n");
    sandbox::SetKernelFlag("qelt_install_flag", "untouched");
    EXPECT_EQ(QELTBootPartitionLock(), 0);
    int id = -1;
    ASSERT_EQ(QELTBootSemGet(&id), 1);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(QELTBootPartitionLock(), 0);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(sandbox::ReadFile(kInstallFlag), "untouched");
}

TEST(BootLock, SemaphoreIsCreatedOnceWithValueOneAndMode0666)
{
    EXPECT_EQ(QELTBootSemGet(nullptr), 0);
    EXPECT_EQ(SemValue(), -1);
    int first = -1, second = -2;
    ASSERT_EQ(QELTBootSemGet(&first), 1);
    ASSERT_EQ(QELTBootSemGet(&second), 1);
    EXPECT_EQ(first, second);
    EXPECT_EQ(SemValue(), 1);
    struct semid_ds ds {};
    union {
        int val;
        struct semid_ds *buf;
    } arg;
    arg.buf = &ds;
    ASSERT_EQ(semctl(first, 0, IPC_STAT, arg), 0);
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0666u);
    EXPECT_EQ(ds.sem_nsems, 1u);
}

// A second process waits in the take while the first holds the lock and goes on after it.
TEST(BootLock, SecondProcessWaitsForTheHolder)
{
    sandbox::BlockDevice dev("qeltboot2", sandbox::MakeExt2Image({}));
    int toHolder[2], fromWaiter[2];
    ASSERT_EQ(pipe(toHolder), 0);
    ASSERT_EQ(pipe(fromWaiter), 0);

    ASSERT_EQ(QELTBootPartitionUnlock(), 0); // this process holds it
    pid_t waiter = fork();
    ASSERT_GE(waiter, 0);
    if (waiter == 0) {
        int rc = QELTBootLockAcquire();
        char c = rc ? 'y' : 'n';
        (void)!write(fromWaiter[1], &c, 1);
        if (rc)
            QELTBootLockRelease();
        _exit(0);
    }
    WaitForTaker(fromWaiter[0]);
    struct pollfd pfd = {fromWaiter[0], POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 0), 0) << "the waiter got the lock while it was held";
    EXPECT_EQ(QELTBootPartitionLock(), 0);
    ASSERT_EQ(poll(&pfd, 1, 30000), 1) << "the waiter never got the lock";
    char c = 0;
    ASSERT_EQ(read(fromWaiter[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_EQ(WaitChild(waiter), 0);
    EXPECT_EQ(SemValue(), 1);
}

// The take does not retry after a signal: an interrupted wait is a failed unlock.
TEST(BootLock, InterruptedWaitFailsWithoutTakingTheLock)
{
    sandbox::BlockDevice dev("qeltboot2", sandbox::MakeExt2Image({}));
    ASSERT_EQ(QELTBootPartitionUnlock(), 0);
    const size_t from = sandbox::Syslog().size();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigaction(SIGALRM, &sa, nullptr);
        _exit(QELTBootPartitionUnlock() == -1 ? 0 : 1);
    }
    WaitForTaker(-1);
    kill(child, SIGALRM);
    EXPECT_EQ(WaitChild(child), 0);
    EXPECT_EQ(SemValue(), 0); // still ours
    int id = semget(kBootSemKey, 1, 0);
    EXPECT_EQ(LoggedSince(from),
              (std::vector<std::string>{"semop fail semid " + std::to_string(id) + " errno 4\n",
                                        "Wait fail"}));
    EXPECT_EQ(QELTBootPartitionLock(), 0);
    EXPECT_EQ(SemValue(), 1);
}

// A child forked by the holder inherits none of the take: its give-back must neither free the
// lock for a third process nor clear the kernel's flag while the parent still holds it.
TEST(BootLock, ChildOfTheHolderCannotGiveTheLockBack)
{
    sandbox::SetKernelFlag("qelt_dyn_module", "1\n");
    sandbox::SetKernelFlag("qelt_install_flag", "");
    sandbox::BlockDevice dev("qeltboot2", sandbox::MakeExt2Image({}));
    ASSERT_EQ(QELTBootPartitionUnlock(), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        QELTBootLockRelease();
        bool bUntouched = false;
        try {
            bUntouched = SemValue() == 0 && sandbox::ReadFile(kInstallFlag) == "1";
        } catch (...) {
        }
        _exit(bUntouched ? 0 : 1);
    }
    EXPECT_EQ(WaitChild(child), 0);
    EXPECT_EQ(sandbox::ReadFile(kInstallFlag), "1");
    EXPECT_EQ(QELTBootPartitionLock(), 0);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(sandbox::ReadFile(kInstallFlag), "0");
}

// A holder that dies frees the lock (SEM_UNDO) but leaves its mount, so the next unlock
// finds the mount point busy.
TEST(BootLock, DeadHolderFreesTheLockButLeavesItsMount)
{
    sandbox::BlockDevice dev("qeltboot2", sandbox::MakeExt2Image({}));
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0)
        _exit(QELTBootPartitionUnlock() == 0 ? 0 : 1);
    ASSERT_EQ(WaitChild(holder), 0);
    // Taken again below: a lock the dead holder left taken would block this process forever.
    ASSERT_EQ(SemValue(), 1) << "the dead holder's lock was not freed";
    EXPECT_EQ(MountOf("/tmp/bootmnt"), "/dev/qeltboot2 /tmp/bootmnt ext2");
    EXPECT_EQ(QELTBootPartitionUnlock(), -1);
    EXPECT_EQ(SemValue(), 1);
}

// The lock unmounts only what is mounted on the real directory, never through a link put in
// its place.
TEST(BootLock, LockDoesNotUnmountThroughALink)
{
    sandbox::BlockDevice dev("qeltboot2", sandbox::MakeExt2Image({}));
    ASSERT_EQ(mkdir("/volume1/mnt", 0755), 0);
    ASSERT_EQ(sandbox::RunProgram({"mount", dev.path(), "/volume1/mnt"}).exitCode, 0);
    ASSERT_EQ(symlink("/volume1/mnt", "/tmp/bootmnt"), 0);
    EXPECT_EQ(QELTBootPartitionLock(), 0);
    EXPECT_EQ(MountOf("/volume1/mnt"), "/dev/qeltboot2 /volume1/mnt ext2");
}

// The mount point is an operand of mkdir, never an option, also when it begins with "-".
TEST(BootDeviceMount, MountPointBeginningWithADashIsAName)
{
    sandbox::BlockDevice dev("qeltboot2", sandbox::MakeExt2Image({}));
    // The command runs in "/" (flags 0xBB), so the name is taken from there.
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(QELTBootDeviceMount(dev.path().c_str(), "-p"), 0);
    EXPECT_EQ(MountOf("/-p"), "/dev/qeltboot2 /-p ext2");
}

TEST(BootLock, EfiTwinMountsAtBootEfi)
{
    sandbox::BlockDevice dev("qeltboot1", sandbox::MakeExt2Image({{"EFI/boot", "x"}}));
    ASSERT_EQ(QELTBootEfiPartitionLockSet(1), 0);
    EXPECT_EQ(MountOf("/boot/efi"), "/dev/qeltboot1 /boot/efi ext2");
    EXPECT_EQ(SemValue(), 0);
    EXPECT_EQ(QELTBootEfiPartitionLockSet(0), 0);
    EXPECT_EQ(MountOf("/boot/efi"), "");
    EXPECT_EQ(SemValue(), 1);
}

} // namespace
