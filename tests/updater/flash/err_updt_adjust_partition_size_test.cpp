/*
 * Checks ErrUPDTAdjustPartitionSize, which moves erase blocks one at a time from entries with
 * spare blocks (positive balance) to entries short of blocks (negative balance). Each move changes
 * the donor's and the receiver's balance and delta, and shifts the starts of the entries between
 * them; changed entries get fNeedUpdate. Vendor, RedBoot Config and FIS Directory never give. On
 * failure it returns -1, logs one error and leaves starts and sizes as they were.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>

#include "child_syslog.hpp"
#include "log_messages.hpp"
#include "updater.h"

namespace {

constexpr int kN = 6;
using Balances = std::array<int32_t, kN>;
using Names = std::array<const char *, kN>;

constexpr Names kFlashNames = {"RedBoot", "zImage",         "rd.gz",
                               "vendor",  "RedBoot Config", "FIS Directory"};

// The table of 6 entries at starts and sizes in blocks (eb = 1), with these balances.
std::array<PATCH_INFO, kN> Table(const Names &names, const Balances &balances)
{
    // The sizes add up to 28 blocks, and each entry starts where the one before ends, so entry 2
    // runs from 12 to 24.
    const uint32_t sizes[kN] = {4, 8, 12, 2, 1, 1};
    std::array<PATCH_INFO, kN> t{};
    uint32_t start = 0;
    for (int i = 0; i < kN; ++i) {
        t[i].szPart = names[i];
        t[i].szFile = names[i];
        t[i].start = start;
        t[i].size = sizes[i];
        t[i].balance = balances[i];
        start += sizes[i];
    }
    return t;
}

// Each entry as "start+size b<balance> d<delta> [u]" (u: rewritten).
std::string Show(const std::array<PATCH_INFO, kN> &t)
{
    std::string out;
    for (const PATCH_INFO &e : t) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s%u+%u b%d d%d%s", out.empty() ? "" : " | ", e.start,
                      e.size, e.balance, e.delta, e.fNeedUpdate ? " u" : "");
        out += buf;
    }
    return out;
}

// In the three-block row the donor is the entry with the largest balance, the earlier one on a
// tie. The first block comes from RedBoot (2, tied with rd.gz), the second from rd.gz (2 against
// 1), and the third from RedBoot (1, tied). That leaves RedBoot at 0+2 and rd.gz at 13+11.
TEST(ErrUPDTAdjustPartitionSize, MovesBlocksOneAtATimeAndShiftsThePartitionsAfter)
{
    // An erase block of 1 lets balances, starts and sizes share one unit, so each row reads in
    // blocks.
    gEraseBlockSize = 1;
    const Names custom = {"zImage",       "vendor",         "rd.gz",
                          "redboot.msys", "RedBoot Config", "FIS Directory"};
    struct Row {
        const char *label;
        Names names;
        Balances balances;
        int result;
        std::string after;
    };
    // clang-format off
    const Row rows[] = {
        {"zImage takes two blocks from rd.gz, whose end stays", kFlashNames, {0, -2, 5, 0, 0, 0}, 0,
         "0+4 b0 d0 | 4+10 b0 d2 u | 14+10 b3 d-2 u | 24+2 b0 d0 | 26+1 b0 d0 | 27+1 b0 d0"},
        {"RedBoot gives to rd.gz: zImage moves down and is rewritten", kFlashNames,
         {3, 0, -1, 0, 0, 0}, 0,
         "0+3 b2 d-1 u | 3+8 b0 d0 u | 11+13 b0 d1 u | 24+2 b0 d0 | 26+1 b0 d0 | 27+1 b0 d0"},
        {"a tie goes to the earlier entry", kFlashNames, {2, -1, 2, 0, 0, 0}, 0,
         "0+3 b1 d-1 u | 3+9 b0 d1 u | 12+12 b2 d0 | 24+2 b0 d0 | 26+1 b0 d0 | 27+1 b0 d0"},
        {"three blocks, the donor chosen anew for each", kFlashNames, {2, -3, 2, 0, 0, 0}, 0,
         "0+2 b0 d-2 u | 2+11 b0 d3 u | 13+11 b1 d-1 u | 24+2 b0 d0 | 26+1 b0 d0 | 27+1 b0 d0"},
        {"fixed partitions never give", kFlashNames, {0, -1, 0, 5, 5, 5}, -1,
         "0+4 b0 d0 | 4+8 b-1 d0 | 12+12 b0 d0 | 24+2 b5 d0 | 26+1 b5 d0 | 27+1 b5 d0"},
        {"the donors run out after one block", kFlashNames, {1, -2, 0, 0, 0, 0}, -1,
         "0+4 b0 d-1 | 4+8 b-1 d1 | 12+12 b0 d0 | 24+2 b0 d0 | 26+1 b0 d0 | 27+1 b0 d0"},
        {"a fixed partition short of space: nothing moves", kFlashNames, {0, 3, 5, -1, 0, 0}, -1,
         "0+4 b0 d0 | 4+8 b3 d0 | 12+12 b5 d0 | 24+2 b-1 d0 | 26+1 b0 d0 | 27+1 b0 d0"},
        {"RedBoot.msys never gives; the shift skips fixed partitions", custom,
         {-1, 0, 2, 9, 0, 0}, 0,
         "0+5 b0 d1 u | 4+8 b0 d0 | 13+11 b1 d-1 u | 24+2 b9 d0 | 26+1 b0 d0 | 27+1 b0 d0"},
        {"nothing short: nothing changes", kFlashNames, {0, 1, 0, 0, 0, 0}, 0,
         "0+4 b0 d0 | 4+8 b1 d0 | 12+12 b0 d0 | 24+2 b0 d0 | 26+1 b0 d0 | 27+1 b0 d0"},
    };
    // clang-format on
    for (const Row &row : rows) {
        std::array<PATCH_INFO, kN> t = Table(row.names, row.balances);
        // The run's output is the result followed by the table as Show writes it, and run.log
        // holds what was logged in the meantime.
        testkit::ChildRun run = testkit::RunLogged([&] {
            int result = ErrUPDTAdjustPartitionSize(t.data(), kN);
            return std::to_string(result) + " " + Show(t);
        });
        EXPECT_EQ(run.out, std::to_string(row.result) + " " + row.after) << row.label;
        // Priority 11 is the user facility at error level; a failure logs exactly this one line.
        std::regex negative("<11>ErrUPDTAdjustPartitionSize\\(\\d+\\): negative balance\n");
        EXPECT_EQ(std::regex_match(LogMessages(run.log), negative), row.result != 0)
            << row.label << LogMessages(run.log);
    }
}

TEST(ErrUPDTAdjustPartitionSize, ShiftsInWholeEraseBlocks)
{
    gEraseBlockSize = 0x20000;
    // RedBoot gives two blocks to zImage. RedBoot shrinks from 0x80000 to 0x40000, and zImage
    // starts 0x40000 lower and grows from 0x100000 to 0x140000. rd.gz, whose start is zImage's
    // unchanged end, is not flagged.
    std::array<PATCH_INFO, kN> t = Table(kFlashNames, {3, -2, 0, 0, 0, 0});
    for (PATCH_INFO &e : t) {
        e.start *= 0x20000;
        e.size *= 0x20000;
    }
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(t.data(), kN), 0);
    EXPECT_EQ(t[0].size, 0x40000u);
    EXPECT_EQ(t[1].start, 0x40000u);
    EXPECT_EQ(t[1].size, 0x140000u);
    EXPECT_EQ(t[2].start, 0x180000u); // unchanged
    EXPECT_EQ(t[2].fNeedUpdate, 0);
    // A count of zero changes nothing and succeeds.
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(t.data(), 0), 0);
}

} // namespace
