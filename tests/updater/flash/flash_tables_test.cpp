/*
 * Checks the name lookups against the partition tables. SzUPDTGetDeviceByName maps a partition
 * name to its device in grgPartitionDevice regardless of case, GetIdxByName finds a FIS record by
 * name within its 16 name bytes, and UPDTIsFixedPartition tells which partitions are fixed. The
 * fixture fills grgPartitionDevice from the flash template before each case and empties it after,
 * since the lookup reads that live table. Failed lookups return null or -1 and log an error at
 * priority 11.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "child_syslog.hpp"
#include "log_messages.hpp"
#include "updater.h"

namespace {

// Copies exactly len bytes into the zeroed record, so the name ends in a NUL only when len counts
// it; sixteen letters leave none.
fis_image_desc Record(const char *name, size_t len)
{
    fis_image_desc rec{};
    std::memcpy(rec.name, name, len);
    return rec;
}

class FlashTables : public ::testing::Test {
  protected:
    void SetUp() override
    {
        for (int k = 0; k < UPDT_PARTITION_DEVICE_COUNT; ++k)
            grgPartitionDevice[k] = grgFlashPartitionDevice[k];
    }
    void TearDown() override
    {
        for (PARTITION_DEVICE &d : grgPartitionDevice)
            d = {nullptr, nullptr};
    }
};

TEST_F(FlashTables, MapsNamesToDevicesWithoutRegardToCase)
{
    // EXPECT_EQ compares pointers here: the very string stored in the table comes back.
    EXPECT_EQ(SzUPDTGetDeviceByName("REDBOOT"), grgPartitionDevice[0].szDev);
    EXPECT_STREQ(SzUPDTGetDeviceByName("redboot config"), "/dev/mtd4");
    EXPECT_STREQ(SzUPDTGetDeviceByName("FIS Directory"), "/dev/mtd5");
    for (int i = 0; i < UPDT_FLASH_PATCH_INFO_COUNT; ++i)
        EXPECT_STREQ(SzUPDTGetDeviceByName(grgFlashPatchInfo[i].szPart),
                     ("/dev/mtd" + std::to_string(i)).c_str());

    // RedBoot.msys is a file name rather than a partition name, so the lookup finds nothing.
    testkit::ChildRun run = testkit::RunLogged([] {
        std::string out = SzUPDTGetDeviceByName("RedBoot.msys") ? "found" : "null";
        out += SzUPDTGetDeviceByName(nullptr) ? " found" : " null";
        return out;
    });
    EXPECT_EQ(run.out, "null null");
    EXPECT_TRUE(std::regex_match(
        LogMessages(run.log),
        std::regex("<11>SzUPDTGetDeviceByName\\(\\d+\\): unknown partition name "
                   "\\[RedBoot.msys\\]\n<11>SzUPDTGetDeviceByName\\(\\d+\\): parameter "
                   "error\n")))
        << LogMessages(run.log);
}

// FIS names come from flash: 16 bytes that need not end in a NUL.
TEST_F(FlashTables, FindsTheFirstRecordOfANameWithinItsSixteenBytes)
{
    const fis_image_desc records[] = {
        Record("RedBoot", 8),
        Record("fis directory", 14),
        Record("ABCDEFGHIJKLMNOP", 16), // no terminating NUL
        Record("FIS Directory", 14),
    };
    struct Row {
        const char *name;
        int count;
        int idx;
    };
    // "FIS Directory" finds record 1 before the exact spelling at 3. The 17-letter and 15-letter
    // names both miss the 16-byte record, and a count of 1 or 0 limits how far the search goes.
    const Row rows[] = {
        {"FIS Directory", 4, 1},      {"redboot", 4, 0},          {"abcdefghijklmnop", 4, 2},
        {"ABCDEFGHIJKLMNOPQ", 4, -1}, {"ABCDEFGHIJKLMNO", 4, -1}, {"FIS Directory", 1, -1},
        {"RedBoot", 0, -1},           {"zImage", 4, -1},
    };
    for (const Row &row : rows)
        EXPECT_EQ(GetIdxByName(row.name, records, row.count), row.idx) << row.name;

    testkit::ChildRun run = testkit::RunLogged([&] {
        std::string out = std::to_string(GetIdxByName(nullptr, records, 4));
        out += std::to_string(GetIdxByName("RedBoot", nullptr, 4));
        out += std::to_string(GetIdxByName("zImage", records, 4));
        return out;
    });
    EXPECT_EQ(run.out, "-1-1-1");
    EXPECT_TRUE(std::regex_match(LogMessages(run.log),
                                 std::regex("(<11>GetIdxByName\\(\\d+\\): parameter error\n){2}"
                                            "<11>GetIdxByName\\(\\d+\\): unknown partition "
                                            "name \\[zImage\\]\n")))
        << LogMessages(run.log);
}

TEST_F(FlashTables, KnowsTheFixedPartitions)
{
    struct Row {
        const char *name;
        int fixed;
    };
    // The trailing blank keeps "vendor " from matching, because names are compared whole, ignoring
    // only case; null counts as not fixed.
    const Row rows[] = {{"vendor", 1},        {"VENDOR", 1},  {"RedBoot Config", 1},
                        {"fis directory", 1}, {"RedBoot", 0}, {"zImage", 0},
                        {"rd.gz", 0},         {"vendor ", 0}, {nullptr, 0}};
    for (const Row &row : rows)
        EXPECT_EQ(UPDTIsFixedPartition(row.name), row.fixed) << (row.name ? row.name : "NULL");
}

// Only RedBoot and rd.gz have a file name unlike the partition name. Every entry starts out
// required with all its numbers zero, and the device table ends in a null pair.
TEST(FlashTemplates, HoldTheFlashTableAndItsDevices)
{
    const char *parts[] = {"RedBoot", "zImage",         "rd.gz",
                           "vendor",  "RedBoot Config", "FIS Directory"};
    const char *files[] = {"RedBoot.msys", "zImage",         "rd.bin",
                           "vendor",       "RedBoot Config", "FIS Directory"};
    for (int i = 0; i < UPDT_FLASH_PATCH_INFO_COUNT; ++i) {
        const PATCH_INFO &e = grgFlashPatchInfo[i];
        EXPECT_STREQ(e.szPart, parts[i]);
        EXPECT_STREQ(e.szFile, files[i]);
        EXPECT_EQ(e.fRequired, 1);
        EXPECT_EQ(e.start | e.datalen | e.size, 0u);
        EXPECT_EQ(e.balance | e.delta | e.fNeedUpdate, 0);
        EXPECT_STREQ(grgFlashPartitionDevice[i].szPart, parts[i]);
    }
    EXPECT_EQ(grgFlashPartitionDevice[6].szPart, nullptr);
    EXPECT_EQ(grgFlashPartitionDevice[6].szDev, nullptr);
}

} // namespace
