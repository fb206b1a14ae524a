// The system device follows the RAID flag of the system information file, which is answered
// once per process: every case runs in a fresh child.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <syslog.h>

#include "child.hpp"
#include "qelt.h"
#include "sandbox.hpp"

namespace {

// One case: the system information file's contents, the buffer size handed over (0 also means a
// null buffer is passed) and the child's answer as the return code, a space, then whatever the
// buffer holds afterwards.
struct DeviceCase {
    const char *name;
    const char *conf;
    size_t size;
    std::string expected; // "<result> <path>"
};
void PrintTo(const DeviceCase &c, std::ostream *os)
{
    *os << c.name;
}

class SysDevicePath : public testing::TestWithParam<DeviceCase> {};

TEST_P(SysDevicePath, FollowsTheRaidFlag)
{
    const DeviceCase &c = GetParam();
    sandbox::WriteFile("/etc.defaults/qeltinfo.conf", c.conf);
    std::string got = testkit::InChild([&] {
        // The buffer starts as "untouched" so a call that writes nothing shows it: in the NoBuffer
        // case the function gets a null pointer and the local buffer is printed unchanged.
        char buf[64] = "untouched";
        int rc = QELTDiskSysDevicePathGet(c.size ? buf : nullptr, c.size);
        return std::to_string(rc) + " " + buf;
    });
    EXPECT_EQ(got, c.expected);
}

// RaidAnyCase shows the value matches without regard to case or quotes; CutLikeSnprintf gives 5
// bytes, so four characters and the terminating NUL remain: "/dev/sda1" becomes "/dev", and the
// result is still 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SysDevicePath,
    testing::Values(DeviceCase{"Raid", "supportraid=\"yes\"\n", 64, "0 /dev/md0"},
                    DeviceCase{"RaidAnyCase", "supportraid=Yes\n", 64, "0 /dev/md0"},
                    DeviceCase{"NoRaid", "supportraid=no\n", 64, "0 /dev/sda1"},
                    DeviceCase{"KeyAbsent", "unique=x\n", 64, "0 /dev/sda1"},
                    DeviceCase{"CutLikeSnprintf", "supportraid=no\n", 5, "0 /dev"},
                    DeviceCase{"NoBuffer", "supportraid=no\n", 0, "-1 untouched"}),
    [](const auto &info) { return std::string(info.param.name); });

// A null buffer with a non-zero length is refused too, and exactly one error line is logged; the
// regex accepts any source line number.
TEST(SysDevicePath, MissingBufferIsLogged)
{
    sandbox::WriteFile("/etc.defaults/qeltinfo.conf", "supportraid=no\n");
    const size_t from = sandbox::Syslog().size();
    EXPECT_EQ(
        testkit::InChild([] { return std::to_string(QELTDiskSysDevicePathGet(nullptr, 64)); }),
        "-1");
    const std::vector<sandbox::SyslogLine> lines = sandbox::Syslog();
    ASSERT_EQ(lines.size(), from + 1);
    EXPECT_EQ(lines[from].level(), LOG_ERR);
    EXPECT_TRUE(std::regex_match(lines[from].message,
                                 std::regex("disk/disk_sys_device_path_get\\.cpp:[0-9]+ out put "
                                            "szDevPath can not be NULL and path length can't be "
                                            "zero")))
        << lines[from].message;
}

} // namespace
