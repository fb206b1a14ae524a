// The FIS directory reader needs no flash: it reads 256-byte records from any file.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <vector>

#include "child_syslog.hpp"
#include "qelt.h"
#include "testkit.hpp"

namespace {

// Size of one FIS directory record. Slot k of the buffer starts at byte k × 256.
constexpr int kRec = 256;
// Placed in the end offset before each call, so that any write to it shows.
constexpr int kUntouched = -12345;

// Builds a zero-filled record with the name at byte 0 and flashBase at byte 16, in host byte
// order.
std::string Record(const std::string &name, uint32_t flashBase)
{
    std::string rec(kRec, '\0');
    rec.replace(0, name.size(), name);
    std::memcpy(rec.data() + 16, &flashBase, 4);
    return rec;
}

// A full record of 0xFF bytes, the end-of-directory marker.
std::string Marker()
{
    return std::string(kRec, '\xFF');
}

// The directory entries sit at flash bases 0, 0x40000 and 0x140000.
std::string ThreeRecords()
{
    return Record("RedBoot", 0) + Record("zImage", 0x40000) + Record("rd.gz", 0x140000);
}

struct DirCase {
    const char *name;
    std::string content;
    int cbEntries; // 0: count mode
    int result;
    int endOffset;   // kUntouched when it must stay as it was
    int copiedSlots; // slots of the buffer that must hold the file's records
};
void PrintTo(const DirCase &c, std::ostream *os)
{
    *os << c.name;
}

class MTDGetPartitionInfo : public ::testing::TestWithParam<DirCase> {};

TEST_P(MTDGetPartitionInfo, ReadsTheDirectoryUpToItsEndMarker)
{
    const DirCase &c = GetParam();
    testkit::TempDir dir;
    std::string dev = dir.file("mtd5");
    testkit::WriteFile(dev, c.content);
    // Eight slots (2048 bytes) is more than the largest cbEntries used (1024), so the spare slots
    // reveal any write past the allowed room.
    std::vector<unsigned char> buf(8 * kRec, 0xAA);
    int end = kUntouched;
    int result =
        QELTMTDGetPartitionInfo(dev.c_str(), c.cbEntries ? buf.data() : nullptr, c.cbEntries, &end);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(end, c.endOffset);
    for (int slot = 0; slot < 8; ++slot) {
        std::string got(reinterpret_cast<char *>(buf.data()) + slot * kRec, kRec);
        // Slots below copiedSlots must match the file's record at the same position, byte for
        // byte.
        if (slot < c.copiedSlots)
            EXPECT_EQ(got, c.content.substr(slot * kRec, kRec)) << "slot " << slot;
        else
            EXPECT_EQ(got, std::string(kRec, '\xAA')) << "slot " << slot << " was written";
    }
}

// Only the first byte is 0xFF and the rest is a normal record. In ff_name_with_data_ends that
// alone ends the directory after "a", giving 1 entry and end 256, so "b" is never counted.
std::string FfNameWithData()
{
    std::string rec = Record("x", 0x1234);
    rec[0] = '\xFF';
    return rec;
}

// The name bytes are 0x80 to 0x8F. The record is still counted as an entry because its first byte
// is not 0xFF.
std::string GarbageName()
{
    std::string rec = Record("", 0);
    for (int i = 0; i < 16; ++i)
        rec[i] = static_cast<char>(0x80 + i);
    return rec;
}

// Worked cases follow. In three_count the marker sits at 3 × 256 = 768, giving result 3 and end
// 768. In empty_copy the marker comes first, so the records after it are ignored. In
// three_copy_one_byte_short, 767 bytes hold two records (512), and the third would need 768, so
// the call fails with two slots written. In no_marker_copy, reaching end of file without a marker
// fails but keeps the three copies. short_file and marker_cut_short fail because the last record
// is shorter than 256 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, MTDGetPartitionInfo,
    ::testing::Values(DirCase{"empty_count", Marker(), 0, 0, 0, 0},
                      DirCase{"empty_copy", Marker() + ThreeRecords(), 1024, 0, 0, 0},
                      DirCase{"three_count", ThreeRecords() + Marker(), 0, 3, 768, 0},
                      DirCase{"three_copy_exact", ThreeRecords() + Marker(), 768, 3, 768, 3},
                      DirCase{"three_copy_roomy", ThreeRecords() + Marker() + Record("after", 0),
                              1024, 3, 768, 3},
                      // The room check comes per entry, after the earlier ones were copied.
                      DirCase{"three_copy_one_byte_short", ThreeRecords() + Marker(), 767, -1,
                              kUntouched, 2},
                      DirCase{"no_marker_count", ThreeRecords(), 0, -1, kUntouched, 0},
                      DirCase{"no_marker_copy", ThreeRecords(), 1024, -1, kUntouched, 3},
                      DirCase{"short_file", std::string(100, '\0'), 0, -1, kUntouched, 0},
                      DirCase{"marker_cut_short", ThreeRecords() + std::string(100, '\xFF'), 0, -1,
                              kUntouched, 0},
                      DirCase{"ff_name_with_data_ends",
                              Record("a", 0) + FfNameWithData() + Record("b", 0), 0, 1, 256, 0},
                      DirCase{"garbage_name_counts", GarbageName() + Marker(), 1024, 1, 256, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// Only two combinations are accepted: a buffer with a positive size, or a null buffer with size 0.
// Everything else here returns -1, as does a missing file, and the end offset is never written.
TEST(MTDGetPartitionInfoArguments, RefusesEveryOtherCombination)
{
    testkit::TempDir dir;
    std::string dev = dir.file("mtd5");
    testkit::WriteFile(dev, ThreeRecords() + Marker());
    char buf[1024];
    int end = kUntouched;
    EXPECT_EQ(QELTMTDGetPartitionInfo(dev.c_str(), buf, 0, &end), -1);
    EXPECT_EQ(QELTMTDGetPartitionInfo(dev.c_str(), buf, -5, &end), -1);
    EXPECT_EQ(QELTMTDGetPartitionInfo(dev.c_str(), nullptr, 1, &end), -1);
    EXPECT_EQ(QELTMTDGetPartitionInfo(nullptr, nullptr, 0, &end), -1);
    EXPECT_EQ(QELTMTDGetPartitionInfo(dev.c_str(), nullptr, 0, nullptr), -1);
    EXPECT_EQ(QELTMTDGetPartitionInfo(dir.file("missing").c_str(), nullptr, 0, &end), -1);
    EXPECT_EQ(end, kUntouched);
}

TEST(MTDGetPartitionInfoMessages, NameTheOperationAndTheCause)
{
    testkit::TempDir dir;
    std::string dev = dir.file("mtd5");
    testkit::WriteFile(dev, ThreeRecords());
    std::string missing = dir.file("missing");
    // There are four failures in order. A buffer with size 0 is a parameter error. The missing
    // file fails to open with ENOENT. Counting a directory with no marker runs past end of file. A
    // 512-byte buffer holds two records, but the third needs 768.
    std::string log = testkit::SyslogOf([&] {
        char buf[512];
        int end;
        QELTMTDGetPartitionInfo(dev.c_str(), buf, 0, &end);
        QELTMTDGetPartitionInfo(missing.c_str(), nullptr, 0, &end);
        QELTMTDGetPartitionInfo(dev.c_str(), nullptr, 0, &end);
        QELTMTDGetPartitionInfo(dev.c_str(), buf, sizeof buf, &end);
    });
    // The errno after "failed to read" is whatever the read wrapper restored: not asserted.
    std::regex expected("<11>.*QELTMTDGetPartitionInfo\\(\\d+\\): parameter error\n"
                        "<11>.*QELTMTDGetPartitionInfo\\(\\d+\\): fail to open mtd device, "
                        "errno = 2\n"
                        "<11>.*QELTMTDGetPartitionInfo\\(\\d+\\): failed to read from " +
                        dev +
                        "\\(errno = -?\\d+\\)\n"
                        "<11>.*QELTMTDGetPartitionInfo\\(\\d+\\): not enough memory\n");
    // regex_match must cover the whole log, so no other line may have been logged.
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

} // namespace
