// The partition query over the appliance's "sfdisk -l -uS -N<n>" line, printed by the
// sandbox's stand-in for the tool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qelt.h"
#include "sandbox.hpp"

namespace {

struct LineCase {
    const char *name;
    std::string line;
    int64_t count; // -1: refused
    uint64_t start;
    uint32_t id;
};
void PrintTo(const LineCase &c, std::ostream *os)
{
    *os << c.name;
}

class PartitionLine : public testing::TestWithParam<LineCase> {};

TEST_P(PartitionLine, GivesStartCountAndId)
{
    const LineCase &c = GetParam();
    sandbox::SetSfdiskOutput(3, c.line);
    uint64_t start = 0xAAAA;
    uint32_t id = 0xBBBB;
    EXPECT_EQ(RCPartitionConfigs(3, "/dev/sda", &start, &id), c.count);
    // Out-parameters are written only with a result.
    EXPECT_EQ(start, c.count < 0 ? 0xAAAAu : c.start);
    EXPECT_EQ(id, c.count < 0 ? 0xBBBBu : c.id);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PartitionLine,
    testing::Values(
        LineCase{"TypeOfSeveralWords", "/dev/sda3 100 199 100 fd Linux raid autodetect\n", 100, 100,
                 0xFD},
        LineCase{"AlignedColumns",
                 "/dev/sda1          2048   4982527   4980480  fd  Linux raid autodetect\n",
                 4980480, 2048, 0xFD},
        LineCase{"Tabs", "/dev/sda3\t100\t199\t100\t83\tLinux\n", 100, 100, 0x83},
        LineCase{"LargeDisk", "/dev/sda3 9170880 7814037134 7804866255 fd Linux\n", 7804866255,
                 9170880, 0xFD},
        // Ends right after the id: the type column is required.
        LineCase{"NothingAfterId", "/dev/sda3 100 199 100 fd\n", -1, 0, 0},
        LineCase{"BlankThenLineEnd", "/dev/sda3 100 199 100 fd \n", 100, 100, 0xFD},
        LineCase{"MissingField", "/dev/sda3 100 199 100\n", -1, 0, 0},
        LineCase{"Empty", "", -1, 0, 0},
        // A leading blank leaves the device column empty: the first word is the start sector.
        LineCase{"LeadingBlank", " 100 199 100 fd Linux\n", 100, 100, 0xFD},
        // A boot flag column shifts the fields too: "*" reads as start sector 0.
        LineCase{"BootFlag", "/dev/sda3 * 100 199 100 fd Linux\n", 199, 0, 0x100},
        // The id is read as the 32-bit target reads it: too large saturates, never cut.
        LineCase{"IdBeyond32Bits", "/dev/sda3 100 199 100 123456789 Linux\n", 100, 100, 0xFFFFFFFF},
        LineCase{"NegativeId", "/dev/sda3 100 199 100 -2 Linux\n", 100, 100, 0xFFFFFFFE},
        // A tool that prints a "Disk" header first: the header is read as the partition.
        LineCase{"DiskHeader", "Disk /dev/sda: 20 GiB, 21474836480 bytes, 41943040 sectors\n", 0, 0,
                 0xFFFFFFFF},
        LineCase{"NonNumericFields", "/dev/sda3 x 199 y zz Linux\n", 0, 0, 0},
        // Only the first 255 bytes are read: the cut line still has its type column.
        LineCase{"TooLong", "/dev/sda3 100 199 100 fd " + std::string(400, 'L') + "\n", 100, 100,
                 0xFD}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PartitionQuery, DiskNameWithOrWithoutDevGivesTheSameCommand)
{
    sandbox::SetSfdiskOutput(1, "/dev/sda1 2048 4982527 4980480 fd Linux raid autodetect\n");
    uint64_t start = 0;
    uint32_t id = 0;
    EXPECT_EQ(RCPartitionConfigs(1, "/dev/sda", &start, &id), 4980480);
    EXPECT_EQ(RCPartitionConfigs(1, "sda", &start, &id), 4980480);
    std::vector<sandbox::Call> calls = sandbox::Calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const sandbox::Call &call : calls) {
        EXPECT_EQ(call.program, "/sbin/sfdisk");
        EXPECT_EQ(call.args, (std::vector<std::string>{"-l", "-uS", "-N1", "/dev/sda"}));
    }
}

TEST(PartitionQuery, BadArgumentsNeverStartTheTool)
{
    uint64_t start = 7;
    uint32_t id = 7;
    EXPECT_EQ(RCPartitionConfigs(0, "sda", &start, &id), -1);
    EXPECT_EQ(RCPartitionConfigs(-1, "sda", &start, &id), -1);
    EXPECT_EQ(RCPartitionConfigs(1, nullptr, &start, &id), -1);
    EXPECT_EQ(RCPartitionConfigs(1, "sda", nullptr, &id), -1);
    EXPECT_EQ(RCPartitionConfigs(1, "sda", &start, nullptr), -1);
    EXPECT_EQ(start, 7u);
    EXPECT_EQ(id, 7u);
    EXPECT_TRUE(sandbox::Calls().empty());
}

TEST(PartitionQuery, ToolWithoutOutputFails)
{
    uint64_t start = 0;
    uint32_t id = 0;
    EXPECT_EQ(RCPartitionConfigs(2, "sda", &start, &id), -1); // nothing set: status 1, no line
    ASSERT_EQ(sandbox::Calls().size(), 1u);
}

} // namespace
