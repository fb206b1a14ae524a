// The command, umount and root-mount services with real commands and real mounts of loop-backed
// ext2 images, in the appliance sandbox.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "sandbox.hpp"
#include "updater.h"

namespace {

// What was logged at LOG_ERR since `from`, line numbers replaced by N.
std::vector<std::string> Logged(size_t from)
{
    // Drives UPDTExecute, UPDTMountRootPartition and UPDTUmount against real shell commands,
    // loop-backed ext2 images and the kernel's mount table inside the appliance sandbox. Each test
    // marks the syslog and calls one service. It then compares the LOG_ERR lines logged since the
    // mark and the devices that /proc/self/mounts lists at the mount point. The umount tests set
    // the global gbNoInitrd around each call and restore it afterwards, because the expected
    // outcome differs between its values.
    return sandbox::SyslogSince(from, LOG_ERR, sandbox::Prefix::Numbered);
}

// The devices mounted at a mount point, in mount order.
std::vector<std::string> MountsAt(const std::string &target)
{
    std::vector<std::string> devices;
    std::istringstream in(sandbox::ReadFile("/proc/self/mounts"));
    // Each mounts line starts with the device and the mount point, and getline drops the rest. A
    // stacked mount point therefore yields one entry per layer, bottom first.
    for (std::string dev, dir, rest; in >> dev >> dir && std::getline(in, rest);)
        if (dir == target)
            devices.push_back(dev);
    return devices;
}

struct ExecuteCase {
    const char *name;
    const char *cmd;
    int rc;
    const char *logged; // "" for none
};

void PrintTo(const ExecuteCase &c, std::ostream *os)
{
    *os << c.name;
}

class UpdtExecute : public ::testing::TestWithParam<ExecuteCase> {};

TEST_P(UpdtExecute, JudgesTheExitStatus)
{
    SANDBOX_REQUIRED();
    const ExecuteCase &c = GetParam();
    const size_t mark = sandbox::Syslog().size();
    // A null command returns -1 without logging; any nonzero status returns -1 and logs the
    // command with its status.
    EXPECT_EQ(UPDTExecute(c.cmd), c.rc);
    if (*c.logged)
        EXPECT_EQ(Logged(mark), std::vector<std::string>{c.logged});
    else
        EXPECT_EQ(Logged(mark), std::vector<std::string>{});
}

// For kill -9 the logged status is 137, which is 128 + 9, the signal's number.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdtExecute,
    ::testing::Values(
        ExecuteCase{"Null", nullptr, -1, ""}, ExecuteCase{"ExitZero", "exit 0", 0, ""},
        ExecuteCase{"ExitOne", "exit 1", -1,
                    "updt_execute.cpp:N UPDTExecute(N): failed to execute cmd=[exit 1], "
                    "ret = 1"},
        // Its exit value would read 0: a command cut short by a signal did not do its work.
        ExecuteCase{"KilledBySignal", "kill -9 $$", -1,
                    "updt_execute.cpp:N UPDTExecute(N): failed to execute cmd=[kill -9 $$], "
                    "ret = 137"}),
    [](const auto &info) { return std::string(info.param.name); });

// A loop-backed ext2 device with one marker file.
struct Disk {
    // The name is the device's name under /dev, since the tests then mount /dev/<name>.
    explicit Disk(const std::string &name, const std::string &marker)
        : dev(name, sandbox::MakeExt2Image({{"marker", marker}}))
    {
    }
    sandbox::BlockDevice dev;
};

TEST(UpdtMountRootPartition, MountsTheDevice)
{
    SANDBOX_REQUIRED();
    Disk root("sda3", "root");
    ASSERT_EQ(UPDTMountRootPartition("/dev/sda3"), 0);
    EXPECT_EQ(sandbox::ReadFile("/tmpRoot/marker"), "root");
    EXPECT_EQ(MountsAt("/tmpRoot"), std::vector<std::string>{"/dev/sda3"});
    // The test unmounts /tmpRoot itself so later tests start with nothing mounted there.
    EXPECT_EQ(umount2("/tmpRoot", 0), 0);
}

TEST(UpdtMountRootPartition, AlreadyMountedMountsNothing)
{
    SANDBOX_REQUIRED();
    Disk root("sda3", "root");
    // The device is already at /tmpRoot, so the service returns 0 and logs instead of stacking a
    // second mount of it.
    ASSERT_EQ(mount("/dev/sda3", "/tmpRoot", "ext2", 0, nullptr), 0) << std::strerror(errno);
    const size_t mark = sandbox::Syslog().size();
    EXPECT_EQ(UPDTMountRootPartition("/dev/sda3"), 0);
    EXPECT_EQ(Logged(mark), std::vector<std::string>{"updt_mount.cpp:N already mounted. "
                                                     "dev=/dev/sda3, path=/tmpRoot"});
    EXPECT_EQ(MountsAt("/tmpRoot"), std::vector<std::string>{"/dev/sda3"});
}

TEST(UpdtMountRootPartition, AnotherDeviceIsMountedOver)
{
    SANDBOX_REQUIRED();
    Disk other("sdb3", "other");
    Disk root("sda3", "root");
    ASSERT_EQ(mount("/dev/sdb3", "/tmpRoot", "ext2", 0, nullptr), 0) << std::strerror(errno);
    // With sdb3 already at /tmpRoot, sda3 is mounted on top, so /proc/self/mounts lists two layers
    // and the marker read is root's.
    EXPECT_EQ(UPDTMountRootPartition("/dev/sda3"), 0);
    EXPECT_EQ(MountsAt("/tmpRoot"), (std::vector<std::string>{"/dev/sdb3", "/dev/sda3"}));
    EXPECT_EQ(sandbox::ReadFile("/tmpRoot/marker"), "root");
    // The device on top is the one that counts.
    EXPECT_EQ(UPDTMountRootPartition("/dev/sda3"), 0);
    EXPECT_EQ(MountsAt("/tmpRoot").size(), 2u);
}

TEST(UpdtMountRootPartition, FailedMountGivesItsStatus)
{
    SANDBOX_REQUIRED();
    const size_t mark = sandbox::Syslog().size();
    // /dev/nothing does not exist; the return is expected to be the mount command's nonzero
    // status, below 256, not -1.
    const int rc = UPDTMountRootPartition("/dev/nothing");
    EXPECT_GT(rc, 0);
    EXPECT_LT(rc, 256);
    EXPECT_EQ(Logged(mark), std::vector<std::string>{"updt_mount.cpp:N mount root partition "
                                                     "failed. devPath=/dev/nothing, "
                                                     "path=/tmpRoot"});
    EXPECT_EQ(MountsAt("/tmpRoot"), std::vector<std::string>{});
}

// The installed system unmounts a tree; the installation environment forces one mount, which a
// mount below it keeps busy. A umount that fails leaves the mount as it is and gives its status.
struct UmountCase {
    const char *name;
    // Stored into gbNoInitrd for the call: 0 for the installed system, 1 for the installation
    // environment.
    int32_t noInitrd;
    bool submount;
    bool failingCommand; // /bin/umount exits with 3 and unmounts nothing
    // Whether /tmp/m and /tmp/m/sub are expected to have nothing mounted afterwards.
    bool unmounted;
};

void PrintTo(const UmountCase &c, std::ostream *os)
{
    *os << c.name;
}

class UpdtUmount : public ::testing::TestWithParam<UmountCase> {};

TEST_P(UpdtUmount, UnmountsAsTheEnvironmentNeeds)
{
    SANDBOX_REQUIRED();
    const UmountCase &c = GetParam();
    Disk top("sdc1", "top");
    Disk below("sdd1", "below");
    std::filesystem::create_directories("/tmp/m");
    ASSERT_EQ(mount("/dev/sdc1", "/tmp/m", "ext2", 0, nullptr), 0) << std::strerror(errno);
    if (c.submount) {
        ASSERT_EQ(mkdir("/tmp/m/sub", 0755), 0);
        ASSERT_EQ(mount("/dev/sdd1", "/tmp/m/sub", "ext2", 0, nullptr), 0);
    }
    if (c.failingCommand) {
        sandbox::WriteFile("/run/umount", "#!/bin/sh\nexit 3\n", 0755);
        // The script is bind-mounted over /bin/umount so the service runs it. The bind is removed
        // right after the call so that other tests get the real command.
        ASSERT_EQ(mount("/run/umount", "/bin/umount", nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
    }
    const int32_t saved = gbNoInitrd;
    // Restored right after the call so the other tests see the previous value.
    gbNoInitrd = c.noInitrd;
    const int rc = UPDTUmount("/tmp/m");
    gbNoInitrd = saved;
    if (c.failingCommand) {
        EXPECT_EQ(umount2("/bin/umount", 0), 0);
        EXPECT_EQ(rc, 3);
    }
    if (c.unmounted) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(MountsAt("/tmp/m"), std::vector<std::string>{});
        EXPECT_EQ(MountsAt("/tmp/m/sub"), std::vector<std::string>{});
    } else {
        // On a failure the test removes the mounts itself, the submount first, because the top
        // mount stays busy while the one below it is mounted.
        EXPECT_GT(rc, 0);
        EXPECT_EQ(MountsAt("/tmp/m"), std::vector<std::string>{"/dev/sdc1"});
        umount2("/tmp/m/sub", 0);
        umount2("/tmp/m", 0);
    }
}

// Only the installation environment with a submount stays mounted through its own logic, because
// its single forced umount is kept busy. The installed system removes the whole tree, and a
// failing command leaves either setting mounted with the command's status 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdtUmount,
    ::testing::Values(UmountCase{"InstalledSystem", 0, false, false, true},
                      UmountCase{"InstalledSystemTree", 0, true, false, true},
                      UmountCase{"InstallationEnvironment", 1, false, false, true},
                      UmountCase{"InstallationEnvironmentBusy", 1, true, false, false},
                      UmountCase{"InstalledSystemCommandFails", 0, false, true, false},
                      UmountCase{"InstallationEnvironmentCommandFails", 1, false, true, false}),
    [](const auto &info) { return std::string(info.param.name); });

// With nothing mounted, both settings give a positive status below 256.
TEST(UpdtUmountNothing, NotMountedIsAFailureStatus)
{
    SANDBOX_REQUIRED();
    std::filesystem::create_directories("/tmp/m");
    for (int32_t noInitrd : {0, 1}) {
        const int32_t saved = gbNoInitrd;
        gbNoInitrd = noInitrd;
        const int rc = UPDTUmount("/tmp/m");
        gbNoInitrd = saved;
        EXPECT_GT(rc, 0);
        EXPECT_LT(rc, 256);
    }
}

// A command cut to its buffer would name another mount point or device: it is not run.
TEST(UpdtCommandLength, OverlongNamesAreNotCut)
{
    SANDBOX_REQUIRED();
    const std::string dir = "/tmp/" + std::string(250, 'd');
    std::filesystem::create_directories(dir);
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    // No component is longer than 250 characters, but the whole name runs past 1000, too long for
    // the command to be built whole. Both services are expected to return 255 and leave the tmpfs
    // and /tmpRoot as they were.
    const std::string longName = dir + "/" + std::string(250, 'e') + "/" + std::string(250, 'f') +
                                 "/" + std::string(250, 'g');
    EXPECT_EQ(UPDTUmount((longName + "/../../../..").c_str()), 255);
    EXPECT_EQ(MountsAt(dir), std::vector<std::string>{"tmpfs"});
    EXPECT_EQ(UPDTMountRootPartition(longName.c_str()), 255);
    EXPECT_EQ(MountsAt("/tmpRoot"), std::vector<std::string>{});
    // Removes the tmpfs so that later tests find the directory unmounted.
    umount2(dir.c_str(), 0);
}

} // namespace
