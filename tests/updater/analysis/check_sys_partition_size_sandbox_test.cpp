// The system partition's capacity against a patch's extract size: from the partition table
// (the sandbox's sfdisk prints the appliance's lines), with the layouts an update enlarges, and
// from /dev/md0 over a loop device on RAID models.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "analysis_fixture.hpp"
#include "sandbox.hpp"
#include "updater.h"

namespace {

using namespace analysis_fixture;

const std::string kP = "check_sys_partition_size.cpp:N ";

// The sfdisk line of partition n of /dev/sda: "device start end sectors id type".
std::string Line(int n, uint64_t start, uint64_t sectors)
{
    return "/dev/sda" + std::to_string(n) + " " + std::to_string(start) + " " +
           std::to_string(start + sectors - 1) + " " + std::to_string(sectors) +
           " fd Linux raid autodetect\n";
}

struct TableCase {
    const char *name;
    std::string sda1; // "" = the query fails
    std::string sda3; // "" = the query fails
    int64_t extract;  // KB
    int result;
    std::vector<std::string> logged;
};

void PrintTo(const TableCase &c, std::ostream *os)
{
    *os << c.name;
}

class SysPartitionFromTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(SysPartitionFromTable, CapacityAgainstExtractSize)
{
    SANDBOX_REQUIRED();
    const TableCase &c = GetParam();
    if (!c.sda1.empty())
        sandbox::SetSfdiskOutput(1, c.sda1);
    if (!c.sda3.empty())
        sandbox::SetSfdiskOutput(3, c.sda3);
    EXPECT_EQ(CheckSysPartitionSize(c.extract), c.result);
    EXPECT_EQ(ErrLines(), c.logged);
}

// 4980480 sectors: 2490240 KB. Partition 3 beyond the limit keeps the plain capacity unless
// the size is one of the two an update enlarges.
const std::string kSda1 = Line(1, 2048, 4980480);
const std::string kSda3Beyond = Line(3, 9170880, 1000);
constexpr int64_t kCap = 2490240;
constexpr int64_t kResized = 361431;

INSTANTIATE_TEST_SUITE_P(
    Cases, SysPartitionFromTable,
    ::testing::Values(
        TableCase{"JustLargeEnough", kSda1, kSda3Beyond, kCap - 10240, 1, {}},
        TableCase{"OneKbShort",
                  kSda1,
                  kSda3Beyond,
                  kCap - 10239,
                  0,
                  {kP + "System Partition is not sufficient. (2490240 < 2490241)"}},
        TableCase{"NegativeExtractPasses", kSda1, kSda3Beyond, -5, 1, {}},
        // The partition 3 start at the limit: not enlargeable, logged, plain capacity.
        TableCase{"Partition3AtLimit",
                  Line(1, 2048, 530082),
                  Line(3, 1333331, 1000),
                  265041 - 10239,
                  0,
                  {kP + "System Partition is not resizeable. (1333331)",
                   kP + "System Partition is not sufficient. (265041 < 265042)"}},
        TableCase{"Partition3AtLimitFits",
                  Line(1, 2048, 530082),
                  Line(3, 1333331, 1000),
                  265041 - 10240,
                  1,
                  {kP + "System Partition is not resizeable. (1333331)"}},
        // One sector beyond: both enlarged sizes count as 361431 KB.
        TableCase{"Enlarged530082Fits",
                  Line(1, 2048, 530082),
                  Line(3, 1333332, 1000),
                  kResized - 10240,
                  1,
                  {}},
        TableCase{"Enlarged530082Short",
                  Line(1, 2048, 530082),
                  Line(3, 1333332, 1000),
                  kResized - 10239,
                  0,
                  {kP + "System Partition is not sufficient. (361431 < 361432)"}},
        TableCase{"Enlarged273042Fits",
                  Line(1, 2048, 273042),
                  Line(3, 1333332, 1000),
                  kResized - 10240,
                  1,
                  {}},
        TableCase{"NotEnlargedSize530083",
                  Line(1, 2048, 530083),
                  Line(3, 1333332, 1000),
                  kResized - 10240,
                  0,
                  {kP + "System Partition is not sufficient. (265041 < 361431)"}},
        // A failed partition-3 query only means "not enlargeable".
        TableCase{"Partition3Unknown",
                  Line(1, 2048, 530082),
                  "",
                  265041 - 10240,
                  1,
                  {kP + "RCPartitionConfigs(/dev/sda3) failed"}},
        // Without partition 1 the capacity is unknown: too small.
        TableCase{"Partition1Unknown",
                  "",
                  kSda3Beyond,
                  0,
                  0,
                  {kP + "RCPartitionConfigs(/dev/sda1) failed"}},
        // Sizes near the int64 limit are refused, never wrapped into a pass.
        TableCase{"HugeExtractRefused",
                  kSda1,
                  kSda3Beyond,
                  INT64_MAX,
                  0,
                  {kP + "System Partition is not sufficient. (2490240 < 9223372036854775807)"}},
        TableCase{"ExtractJustBelowOverflow",
                  kSda1,
                  kSda3Beyond,
                  INT64_MAX - 10239,
                  0,
                  {kP + "System Partition is not sufficient. (2490240 < 9223372036854775807)"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SysPartitionFromTable, AsksSfdiskForTheSystemDisk)
{
    SANDBOX_REQUIRED();
    sandbox::SetSfdiskOutput(1, Line(1, 2048, 530082));
    sandbox::SetSfdiskOutput(3, Line(3, 1333332, 1000));
    EXPECT_EQ(CheckSysPartitionSize(0), 1);
    std::vector<std::string> parts;
    for (const sandbox::Call &call : sandbox::Calls()) {
        ASSERT_EQ(call.program, "/sbin/sfdisk");
        ASSERT_FALSE(call.args.empty());
        EXPECT_EQ(call.args.back(), "/dev/sda");
        for (const std::string &a : call.args)
            if (a.rfind("-N", 0) == 0)
                parts.push_back(a);
    }
    EXPECT_EQ(parts, (std::vector<std::string>{"-N1", "-N3"}));
}

TEST(IsSysPartitionResizeable, AnswersForTheGivenSize)
{
    SANDBOX_REQUIRED();
    sandbox::SetSfdiskOutput(3, Line(3, 1333332, 1000));
    for (int64_t sectors : {273042, 530082})
        EXPECT_EQ(IsSysPartitionResizeable(sectors), 1) << sectors;
    for (int64_t sectors : {273041, 273043, 530081, 530083, 0, -1})
        EXPECT_EQ(IsSysPartitionResizeable(sectors), 0) << sectors;
    EXPECT_EQ(ErrLines(), std::vector<std::string>{});
}

// RAID models: the capacity of /dev/md0 in bytes shifted right by 10, the partition table
// never asked.
void SetRaid()
{
    sandbox::WriteFile("/etc.defaults/qeltinfo.conf", "supportraid=\"yes\"\n");
}

TEST(SysPartitionOnRaid, Md0JustLargeEnoughAndOneKbShort)
{
    SANDBOX_REQUIRED();
    SetRaid();
    // 64 MiB and half a KB: the half is dropped by the shift.
    sandbox::BlockDevice md0("md0", sandbox::MakeBlankImage((64ull << 20) + 512));
    EXPECT_EQ(CheckSysPartitionSize(65536 - 10240), 1);
    EXPECT_EQ(CheckSysPartitionSize(65536 - 10239), 0);
    EXPECT_EQ(ErrLines(),
              std::vector<std::string>{kP + "System Partition is not sufficient. (65536 < 65537)"});
    EXPECT_TRUE(sandbox::Calls().empty());
}

TEST(SysPartitionOnRaid, ArrayBeyondFourTebibytesKeepsItsCapacity)
{
    SANDBOX_REQUIRED();
    SetRaid();
    // A sparse image of 5 TiB: 5 x 2^30 KB, which a 32-bit count would wrap to 2^30.
    sandbox::BlockDevice md0("md0", sandbox::MakeBlankImage(5ull << 40));
    const int64_t cap = 5ll << 30;
    EXPECT_EQ(CheckSysPartitionSize(cap - 10240), 1);
    EXPECT_EQ(CheckSysPartitionSize(cap - 10239), 0);
}

TEST(SysPartitionOnRaid, NoArrayDevice)
{
    SANDBOX_REQUIRED();
    SetRaid();
    EXPECT_EQ(CheckSysPartitionSize(0), 0);
    EXPECT_EQ(ErrLines(), std::vector<std::string>{kP + "Failed to open [/dev/md0]"});
}

TEST(SysPartitionOnRaid, SizeRequestRefused)
{
    SANDBOX_REQUIRED();
    SetRaid();
    sandbox::WriteFile("/dev/md0", "not a block device");
    EXPECT_EQ(CheckSysPartitionSize(0), 0);
    EXPECT_EQ(ErrLines(), std::vector<std::string>{kP + "Failed to ioctl get size [BLKGETSIZE64]"});
}

} // namespace
