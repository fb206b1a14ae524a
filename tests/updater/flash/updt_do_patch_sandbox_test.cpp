// The flash patch and its roll-back on the simulated flash, from the plan to the FIS entries.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <sys/stat.h>

#include "flash_sandbox_fixture.hpp"

namespace {

// One erase block of 128 KiB. The usual flash is 0x340000 bytes, 26 blocks, and the FIS directory
// starts in its last block: 0x340000 - 0x20000 = 0x320000.
constexpr uint32_t kEb = 0x20000;
constexpr uint32_t kFlash = 0x340000;
constexpr uint32_t kFisBase = 0x320000;

using qeltsim::FisRecord;
using qeltsim::FlashPartition;

// Fills n bytes from the seed and the position; the i / 509 term shifts the bytes so they do not
// repeat every 256. Because 77 is odd, two seeds below 256 differ at every position: the byte
// changes by 77 times their difference, modulo 256, which is never 0. So an image written to the
// wrong place does not compare equal.
std::string Pattern(int seed, size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char(i * 31 + size_t(seed) * 77 + i / 509);
    return s;
}

// Stores v little-endian, low byte first: 0x12345 becomes the bytes 45 23 01 00. The caller must
// leave room for four bytes from at, since operator[] does not check bounds.
void PutLe32(std::string &s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + size_t(i)] = char(v >> (8 * i));
}

// The FIS directory record i in a copy of the flash, rewritten as the kernel rewrites it.
void SetFisRecord(std::string &flash, int i, uint32_t base, uint32_t size, uint32_t length)
{
    // Record i lies 256 bytes after record i - 1, so record 1 starts at 0x320100. The base, size
    // and data length sit at offsets 16, 24 and 32 within the record.
    size_t at = kFisBase + 256 * size_t(i);
    PutLe32(flash, at + 16, base);
    PutLe32(flash, at + 24, size);
    PutLe32(flash, at + 32, length);
}

// The progress record as the progress file holds it after records of the same width.
std::string Record(int value)
{
    // Prints "P:<value>:" followed by six spaces; for 100 that is 12 characters. The 20-byte
    // buffer bounds it, and snprintf truncates anything longer than 19 characters.
    char buf[20];
    std::snprintf(buf, sizeof buf, "P:%d:      ", value);
    return buf;
}

std::string Padded(const std::string &image, uint32_t size)
{
    // Appends 0xFF up to size, the value the simulated flash holds after an erase. The size must
    // not be smaller than the image.
    return image + std::string(size - image.size(), '\xFF');
}

// Drives the patch and roll-back functions on the fixture's simulated flash. Setup must run first,
// since it fills the flash, the snapshot in before and the directory list in fis that every later
// call is given.
class FlashPatch : public FlashSimTest {
  public:
    // A flash with these partitions and records, each partition holding data up to its record's
    // data length, all of it locked as the flash powers up.
    void Setup(uint32_t eb, uint32_t flashSize, const std::vector<FlashPartition> &parts,
               const std::vector<FisRecord> &records)
    {
        // Builds the partitions, then the directory, then the data.
        sim.SetupNor(devDir, flashSize, eb, parts);
        sim.WriteFisDirectory(5, records);
        // Fills at most records 0 to 4 and never the last record, so the last partition keeps what
        // WriteFisDirectory wrote.
        for (size_t k = 0; k + 1 < records.size() && k < 5; ++k)
            sim.WriteRaw(records[k].flashBase, Pattern(int(k), records[k].dataLength));
        // With the whole flash locked, the patch has to send MEMUNLOCK before it can erase, which
        // is why MEMUNLOCK appears in the expected requests.
        sim.SetLocked(0, flashSize, true);
        // Taken after locking and filling, so the roll-back checks compare against the exact bytes
        // the patch started from.
        before = sim.Image();
        fis = ReadFis();
        // Each row starts without a progress record left over from an earlier run, so Progress()
        // reads only this run's records.
        std::remove("/tmp/update.progress");
        // Copies the first gnPatchInfo entries of grgFlashPatchInfo into grgPatchInfo, so no plan
        // from an earlier row carries over. If gnPatchInfo is 0, nothing is copied.
        for (int i = 0; i < gnPatchInfo; ++i)
            grgPatchInfo[i] = grgFlashPatchInfo[i];
        // The progress checks compare absolute totals, so all three counters start at 0.
        gllProgressTotal = gllProgressDone = gllEraseProgress = 0;
    }
    // Uses 128 KiB blocks, the 0x340000-byte flash and the default NOR partitions.
    void UsualSetup(const std::vector<FisRecord> &records = UsualFisRecords())
    {
        Setup(kEb, kFlash, qeltsim::Sim::DefaultNorLayout(), records);
    }

    // Plans and backs up as the road does, then patches with an empty request log.
    int Patch()
    {
        // Plans and backs up first. The logs are cleared only after that, so Requests() and Log()
        // hold what UPDTDoPatch did and nothing of the backup.
        EXPECT_EQ(UPDTInitPatchInfo(fis.data(), int(fis.size())), 0);
        EXPECT_EQ(UPDTBackupOldPartition(fis.data(), int(fis.size())), 0);
        sim.ClearLog();
        NewLog();
        return UPDTDoPatch(fis.data(), int(fis.size()));
    }
    // Passes the same fis read in Setup, that is, the directory entries as they stood before the
    // patch.
    int RollBack()
    {
        sim.ClearLog();
        NewLog();
        return UPDTRollBack(fis.data(), int(fis.size()));
    }

    // The requests since the log was cleared, geometry queries left out, devices named DEVk.
    std::vector<std::string> Requests()
    {
        // rfind with position 0 is a prefix test. Each MEMGETINFO line is dropped, and each other
        // line has its names normalised.
        std::vector<std::string> out;
        for (std::string line : sim.Log()) {
            if (line.rfind("MEMGETINFO ", 0) == 0)
                continue;
            out.push_back(Devs(line));
        }
        return out;
    }
    // Normalises a log so the expected strings can be fixed. Each device path becomes DEVk, the
    // patch directory becomes PATCH, a source position like "updt_do_patch.cpp:412" becomes
    // ".cpp:L", and a number in parentheses becomes "(L)". Device paths go first, so "(DEV1)" is
    // left alone because it holds no digits only. The paths are used as regular expressions as
    // they stand.
    std::string Devs(std::string text)
    {
        for (size_t k = 0; k < 6; ++k)
            text = std::regex_replace(text, std::regex(devs[k]), "DEV" + std::to_string(k));
        text = std::regex_replace(text, std::regex(patchDir), "PATCH");
        text = std::regex_replace(text, std::regex("\\.cpp:\\d+"), ".cpp:L");
        return std::regex_replace(text, std::regex("\\(\\d+\\)"), "(L)");
    }
    // Normalises the text NewLog returns, which is the log collected since the last call to
    // NewLog.
    std::string Log() { return Devs(NewLog()); }

    // The whole flash after Setup; the roll-back must reproduce it byte for byte.
    std::string before;
    std::vector<fis_image_desc> fis;
};

// zImage grows by two blocks that rd.gz gives; rd.gz moves up and shrinks, its end unchanged.
struct GrowAndShrink {
    // zImage needs 0x120001 bytes, which is 9 blocks and one byte, so it takes 10 blocks
    // (0x140000). rd.gz starts at 0x140000 and is 0x180000 long; it gives up two blocks and moves
    // to 0x180000 + 0x140000. Its end stays at 0x2C0000.
    std::string zImage = Pattern(11, 0x120001); // 10 blocks where the partition has 8
    std::string rdBin = Pattern(12, 0x50000);   // 3 blocks of rd.gz's 12
    // rd.gz's image is read from the file named rd.bin, as the logs below show (PATCH/rd.bin).
    void Place(FlashPatch &t) const
    {
        t.Image("zImage", zImage);
        t.Image("rd.bin", rdBin);
    }
    std::string Flash(const std::string &before) const
    {
        // Both partitions are padded with 0xFF to their new sizes, and directory records 1 and 2
        // carry the new ranges and lengths. Every other byte is the same as before.
        std::string want = before;
        want.replace(0x40000, 0x140000, Padded(zImage, 0x140000));
        want.replace(0x180000, 0x140000, Padded(rdBin, 0x140000));
        SetFisRecord(want, 1, 0x40000, 0x140000, 0x120001);
        SetFisRecord(want, 2, 0x180000, 0x140000, 0x50000);
        return want;
    }
};

TEST_F(FlashPatch, RewritesGrownAndShrunkPartitionsAndTheirEntries)
{
    UsualSetup();
    GrowAndShrink layout;
    layout.Place(*this);
    // Each check after this compares the flash, the partition table, the directory and the
    // requests against GrowAndShrink's plan.
    ASSERT_EQ(Patch(), 0);

    EXPECT_TRUE(sim.Image() == layout.Flash(before)) << "the flash differs from the images";
    EXPECT_EQ(sim.Partition(1).start, 0x40000u);
    EXPECT_EQ(sim.Partition(1).size, 0x140000u);
    EXPECT_EQ(sim.Partition(2).start, 0x180000u);
    EXPECT_EQ(sim.Partition(2).size, 0x140000u);
    // The directory read back still holds six entries.
    std::vector<fis_image_desc> now = ReadFis();
    ASSERT_EQ(now.size(), 6u);
    EXPECT_EQ(now[1].data_length, 0x120001u);
    EXPECT_EQ(now[2].flash_base, 0x180000u);
    // Every range is erased before it is written, whole: the simulator records no violation.
    EXPECT_EQ(Requests(), (std::vector<std::string>{
                              "PARTRANGE DEV1 0x00040000+0x00140000 -> 0",
                              "MEMUNLOCK DEV1 0x00000000+0x00140000 -> 0",
                              "MEMERASE DEV1 0x00000000+0x00080000 -> 0",
                              "MEMERASE DEV1 0x00080000+0x00080000 -> 0",
                              "MEMERASE DEV1 0x00100000+0x00020000 -> 0",
                              "MEMERASE DEV1 0x00120000+0x00020000 -> 0",
                              "FISENTRY DEV5 name=\"zImage\" flash_base=0x00040000 size=0x00140000 "
                              "data_length=0x00120001 -> 0",
                              "PARTRANGE DEV2 0x00180000+0x00140000 -> 0",
                              "MEMUNLOCK DEV2 0x00000000+0x00140000 -> 0",
                              "MEMERASE DEV2 0x00000000+0x00080000 -> 0",
                              "MEMERASE DEV2 0x00080000+0x00080000 -> 0",
                              "MEMERASE DEV2 0x00100000+0x00020000 -> 0",
                              "MEMERASE DEV2 0x00120000+0x00020000 -> 0",
                              "FISENTRY DEV5 name=\"rd.gz\" flash_base=0x00180000 size=0x00140000 "
                              "data_length=0x00050000 -> 0",
                          }));
    // Only checks that these lines appear; their order and any other lines are not checked.
    std::string log = Log();
    for (const char *line : {
             "<11>UPDTDoPatch(L): NEED RESIZE THE PARTITION\n",
             "<11>UPDTDoPatch: skip updating [RedBoot]\n",
             "<11>updt_do_patch.cpp:L(UPDTDoPatch) Try to Erase MTD Partition(DEV1), [0/3]...\n",
             "<11>updt_do_patch.cpp:L(UPDTDoPatch) Try to Write MTD Partition(DEV1), [0/3]...\n",
             "<11>updt_do_patch.cpp:L(UPDTDoPatch) Try to Verify MTD Partition(DEV1), [0/3]...\n",
             "<11>UPDTDoPatch: Finish updating [zImage]\n",
             "<11>UPDTDoPatch: Finish updating [rd.gz]\n",
             "<11>UPDTDoPatch: skip updating [FIS Directory]\n",
         })
        EXPECT_NE(log.find(line), std::string::npos) << line << log;

    // Progress: 7.7 x the data to write; 5 per erased byte, 1 per written and per read byte.
    EXPECT_EQ(gllProgressTotal, uint64_t((0x120001 + 0x50000) * 77 / 10));
    // The erase is weighted by the new partition sizes, not by the data: 5 x 0x280000 = 13107200.
    EXPECT_EQ(gllEraseProgress, 5u * (0x140000 + 0x140000));
    // Written plus verified bytes, 2 x 0x170001 = 3014658, plus the erase weight, gives 16121858.
    // That is more than the planned total of 0x170001 x 77 / 10 = 11606433, and the last progress
    // record still reads 100.
    EXPECT_EQ(gllProgressDone, 2u * (0x120001 + 0x50000) + gllEraseProgress);
    EXPECT_EQ(Progress(), Record(100));

    // The roll-back puts back both partitions, their places and their entries.
    ASSERT_EQ(RollBack(), 0);
    // The partitions return to their old places: zImage to 0x100000 bytes, and rd.gz to 0x140000 +
    // 0x180000.
    EXPECT_TRUE(sim.Image() == before) << "the flash differs from before the patch";
    EXPECT_EQ(sim.Partition(1).size, 0x100000u);
    EXPECT_EQ(sim.Partition(2).start, 0x140000u);
    EXPECT_EQ(sim.Partition(2).size, 0x180000u);
    EXPECT_EQ(Requests(), (std::vector<std::string>{
                              "PARTRANGE DEV1 0x00040000+0x00100000 -> 0",
                              "MEMUNLOCK DEV1 0x00000000+0x00100000 -> 0",
                              "MEMERASE DEV1 0x00000000+0x00100000 -> 0",
                              "FISENTRY DEV5 name=\"zImage\" flash_base=0x00040000 size=0x00100000 "
                              "data_length=0x000E0000 -> 0",
                              "PARTRANGE DEV2 0x00140000+0x00180000 -> 0",
                              "MEMUNLOCK DEV2 0x00000000+0x00180000 -> 0",
                              "MEMERASE DEV2 0x00000000+0x00180000 -> 0",
                              "FISENTRY DEV5 name=\"rd.gz\" flash_base=0x00140000 size=0x00180000 "
                              "data_length=0x00150000 -> 0",
                          }));
    // The roll-back writes zImage back from its backup file with dd, in blocks of 131072 bytes,
    // one erase block each. Its erase is a single request of 0x100000, not cut into 512 KiB
    // ranges.
    log = Log();
    EXPECT_NE(log.find("<11>UPDTRollBack: skip recoverying [RedBoot]\n"), std::string::npos);
    EXPECT_NE(log.find("<11>UPDTRollBack(L): command=[/bin/dd if='PATCH/b@ckup/mtd_zImage' "
                       "of='DEV1' bs=131072]\n"),
              std::string::npos)
        << log;
}

// A fault on the nth request: retried within the try where the patch retries, fatal elsewhere;
// the roll-back then restores the flash bit for bit, also after partitions moved.
TEST_F(FlashPatch, RetriesOrGivesUpOnFaultsAndRollsBackToTheSameBytes)
{
    // One fault scene. request, dev and nth pick which request fails; count makes that many
    // consecutive requests fail with EIO. The result and progress are what the patch must end
    // with.
    struct Row {
        const char *label;
        const char *request;
        size_t dev;
        unsigned nth;
        unsigned count; // consecutive requests failing from the nth
        int result;
        std::vector<std::string> lines; // the log must hold these
        int progress;                   // the last progress record
    };
    // clang-format off
    const Row rows[] = {
        {"unlock fails once: the second try writes", "MEMUNLOCK", 1, 1, 1, 0,
         {"<11>UPDTDoPatch: unlock [DEV1] fail\n",
          "<11>updt_do_patch.cpp:L(UPDTDoPatch) Try to Erase MTD Partition(DEV1), [1/3]...\n"},
         100},
        {"unlock always fails: three tries", "MEMUNLOCK", 2, 1, 3, -1,
         {"<11>UPDTDoPatch: unlock [DEV2] fail\n"
          "<11>Could not lock/unlock MTD device: DEV2, errno = 5\n\n"
          "<11>UPDTDoPatch: unlock [DEV2] fail\n"
          "<11>Could not lock/unlock MTD device: DEV2, errno = 5\n\n"
          "<11>UPDTDoPatch: unlock [DEV2] fail\n"
          "<11>updt_do_patch.cpp:L(UPDTDoPatch) Try to Update [DEV2] 3 counts failed ...\n"},
         // 2 x zImage's data and its erase weight, over 7.7 x the data of both
         90},
        {"the device query fails: no second try", "MEMGETINFO", 1, 2, 1, -1,
         {"<11>Failed to get information of the device [DEV1]!!\n\n"
          "<11>updt_do_patch.cpp:L(UPDTDoPatch) Try to Update [DEV1] 0 counts failed ...\n"},
         60},
        {"an erase range fails: only logged, its stale bytes stay", "MEMERASE", 2, 3, 1, 0,
         {"<11>UPDTDoPatch: QELTMTDErasePartitionRange() 1048576 - 1179648 fail\n",
          "<11>UPDTDoPatch: Finish updating [rd.gz]\n"},
         100},
        {"the partition size fails after zImage grew into rd.gz", "PARTRANGE", 2, 1, 1, -1,
         {"<11>UPDTDoPatch: QELTMTDModifyPartitionSize() fail\n"}, 90},
        {"the FIS entry of the moved rd.gz fails", "FISENTRY", 5, 2, 1, -1,
         {"<11>UPDTDoPatch: QELTMTDModifyFISEntry() fail\n"}, 100},
    };
    // clang-format on
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        UsualSetup();
        GrowAndShrink layout;
        layout.Place(*this);
        // With count 3 and nth 1, requests 1, 2 and 3 of that kind on that device fail. The errno
        // 5 in the expected lines is EIO.
        for (unsigned n = row.nth; n < row.nth + row.count; ++n)
            sim.FailRequest(row.request, devs[row.dev], n, EIO);
        EXPECT_EQ(Patch(), row.result);
        std::string log = Log();
        for (const std::string &line : row.lines)
            EXPECT_NE(log.find(line), std::string::npos) << line << log;
        EXPECT_EQ(Progress(), Record(row.progress));
        // The flash is only compared with the planned image when the patch reported success.
        if (row.result == 0) {
            std::string want = layout.Flash(before);
            // rd.gz now starts at 0x180000, so its failed range 0x100000 to 0x120000 lies at
            // 0x280000. rd.bin's 0x50000 bytes end well before that, so only 0xFF padding is
            // replaced by the old bytes there.
            if (std::string(row.request) == "MEMERASE") // rd.gz's third range kept its bytes
                want.replace(0x280000, 0x20000, before.substr(0x280000, 0x20000));
            EXPECT_TRUE(sim.Image() == want) << "the flash differs from the images";
        }
        // The roll-back must succeed after every row, including the patches that failed, and must
        // restore the default partition table.
        EXPECT_EQ(RollBack(), 0);
        EXPECT_TRUE(sim.Image() == before) << "the flash differs from before the patch";
        for (size_t k = 0; k < 6; ++k) {
            EXPECT_EQ(sim.Partition(k).start, qeltsim::Sim::DefaultNorLayout()[k].start);
            EXPECT_EQ(sim.Partition(k).size, qeltsim::Sim::DefaultNorLayout()[k].size);
        }
        // The simulator records no write to flash that was not erased. Clearing the list keeps
        // each row's check to its own requests.
        EXPECT_EQ(sim.Violations(), std::vector<std::string>{});
        sim.ClearViolations();
    }
}

// How the erase is cut into requests, and the erase blocks it refuses.
TEST_F(FlashPatch, ErasesIn512KiBRangesThenInEraseBlocks)
{
    // One erase geometry. zImage's partition sits between one-block partitions; erases lists the
    // MEMERASE ranges on zImage's device, and lines are text the log must hold.
    struct Row {
        const char *label;
        uint32_t eb;
        uint32_t zImageSize; // the partition; the others are whole erase blocks around it
        int result;
        std::vector<std::string> erases; // of zImage's device
        std::vector<std::string> lines;
    };
    // clang-format off
    const Row rows[] = {
        {"1536 KiB in blocks of 128 KiB", 0x20000, 0x180000, 0,
         {"0x00000000+0x00080000", "0x00080000+0x00080000", "0x00100000+0x00080000"}, {}},
        {"1664 KiB in blocks of 128 KiB", 0x20000, 0x1A0000, 0,
         {"0x00000000+0x00080000", "0x00080000+0x00080000", "0x00100000+0x00080000",
          "0x00180000+0x00020000"}, {}},
        {"a rest that is no multiple of the block: three tries", 0x30000, 0x90000, -1, {},
         {"<11>UPDTDoPatch: QELTMTDErasePartition() fail, Erase MTD rest of size fail !!\n",
          "Try to Erase MTD Partition(DEV1), [2/3]...\n",
          "<11>updt_do_patch.cpp:L(UPDTDoPatch) Try to Update [DEV1] 3 counts failed ...\n"}},
        {"an erase block of 1 MiB: no second try", 0x100000, 0x100000, -1, {},
         {"<11>updt_do_patch.cpp:L(UPDTDoPatch) ERROR!! Erase Size Per Cycle Smaller Than Flash "
          "Minimal Erase Size!!\n"
          "<11>updt_do_patch.cpp:L(UPDTDoPatch) Try to Update [DEV1] 0 counts failed ...\n"}},
    };
    // clang-format on
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        uint32_t eb = row.eb;
        // RedBoot takes the first block, zImage follows it, and four one-block partitions come
        // after zImage. The flash is then 5 x eb + zImageSize long; in the first row that is
        // 0x220000.
        std::vector<FlashPartition> parts = {{"RedBoot", 0, eb},
                                             {"zImage", eb, row.zImageSize},
                                             {"rd.gz", eb + row.zImageSize, eb},
                                             {"vendor", 2 * eb + row.zImageSize, eb},
                                             {"RedBoot Config", 3 * eb + row.zImageSize, eb},
                                             {"FIS Directory", 4 * eb + row.zImageSize, eb}};
        std::vector<FisRecord> records;
        for (const FlashPartition &p : parts)
            records.push_back({p.name, p.start, p.size, p.name == "zImage" ? 0x1000u : 0x100u});
        Setup(eb, 5 * eb + row.zImageSize, parts, records);
        // 0x12345 bytes fit in every row's zImage partition, the smallest of which is 0x90000, so
        // only the erase geometry decides the result.
        std::string image = Pattern(3, 0x12345);
        Image("zImage", image);
        EXPECT_EQ(Patch(), row.result);
        std::vector<std::string> erases;
        for (const std::string &line : Requests())
            if (line.rfind("MEMERASE DEV1 ", 0) == 0)
                erases.push_back(line.substr(14, 21));
        EXPECT_EQ(erases, row.erases);
        std::string log = Log();
        for (const std::string &line : row.lines)
            EXPECT_NE(log.find(line), std::string::npos) << line << log;
        // In the 192 KiB row both sides are the same position, so nothing is required there. Every
        // other row must never log a second try.
        EXPECT_EQ(log.find("[1/3]"), row.eb == 0x30000 ? log.find("[1/3]") : std::string::npos);
        // On success the partition holds the padded image; on failure it holds exactly its bytes
        // from before.
        if (row.result == 0)
            EXPECT_TRUE(sim.Image(eb, row.zImageSize) == Padded(image, row.zImageSize));
        else
            EXPECT_TRUE(sim.Image(eb, row.zImageSize) == before.substr(eb, row.zImageSize));
        // Leaves no zImage image in the patch directory for the next row.
        std::remove((patchDir + "/zImage").c_str());
    }
}

// Plans that cannot be carried out are refused before the first request, so nothing is erased
// that could not be written again.
TEST_F(FlashPatch, RefusesAPlanItCannotCarryOutBeforeTouchingTheFlash)
{
    // One refused plan. scene edits the records and places images before Setup, and afterPlan
    // changes the images between the plan and the patch. line is the reason the log must give.
    struct Row {
        const char *label;
        std::function<void(FlashPatch &, std::vector<FisRecord> &)> scene;
        std::function<void(FlashPatch &)> afterPlan;
        std::string line;
    };
    // clang-format off
    const Row rows[] = {
        {"rd.gz must move but the patch has no image for it",
         [](FlashPatch &t, std::vector<FisRecord> &r) {
             // rd.gz's record claims 0x50000 bytes, the 327680 in the message. zImage's 0x120000
             // bytes need 9 blocks against its 8, so rd.gz has to move, and no rd.bin exists to
             // write it again.
             r[2].dataLength = 0x50000;
             t.Image("zImage", Pattern(1, 0x120000));
         },
         nullptr,
         "<11>UPDTDoPatch(L): partition [rd.gz] needs its image [PATCH/rd.bin] of 327680 bytes, "
         "nothing written\n"},
        {"the image grew after the plan",
         [](FlashPatch &t, std::vector<FisRecord> &) { t.Image("zImage", Pattern(1, 0x8000)); },
         [](FlashPatch &t) { t.Image("zImage", Pattern(1, 0x8001)); },
         "<11>UPDTDoPatch(L): partition [zImage] needs its image [PATCH/zImage] of 32768 bytes, "
         "nothing written\n"},
        // A FIFO's stat planned the image at 0 bytes, which no image has, whatever lies at its
        // name by the patch.
        {"the image was a FIFO when planned and still is",
         [](FlashPatch &t, std::vector<FisRecord> &) {
             ASSERT_EQ(mkfifo((t.patchDir + "/zImage").c_str(), 0600), 0);
         },
         nullptr,
         "<11>UPDTDoPatch(L): partition [zImage] needs its image [PATCH/zImage] of 0 bytes, "
         "nothing written\n"},
        {"the image was a FIFO when planned and is an empty file by the patch",
         [](FlashPatch &t, std::vector<FisRecord> &) {
             ASSERT_EQ(mkfifo((t.patchDir + "/zImage").c_str(), 0600), 0);
         },
         [](FlashPatch &t) {
             ASSERT_EQ(std::remove((t.patchDir + "/zImage").c_str()), 0);
             t.Image("zImage", "");
         },
         "<11>UPDTDoPatch(L): partition [zImage] needs its image [PATCH/zImage] of 0 bytes, "
         "nothing written\n"},
        {"a grown partition would run into vendor, which lies between",
         [](FlashPatch &t, std::vector<FisRecord> &r) {
             // rd.gz lies first in the flash and zImage right before vendor
             r[2].flashBase = 0x40000;
             // zImage's old range ends at 0x1C0000 + 0x100000 = 0x2C0000. Growing to 0x120000
             // carries its end to 0x2E0000.
             r[1].flashBase = 0x1C0000;
             t.Image("zImage", Pattern(1, 0x120000));
             t.Image("rd.bin", Pattern(2, 0x20000));
         },
         nullptr,
         "<11>UPDTDoPatch(L): new range 0x001C0000+0x00120000 of partition [zImage] overlaps "
         "[vendor], nothing written\n"},
        {"zImage, which lies before the boot loader, would shrink outside the flash counted",
         [](FlashPatch &t, std::vector<FisRecord> &r) {
             // zImage at 0 gets one block and rd.gz wants 13 blocks against its 12, so zImage's
             // planned range becomes 0 + 0xE0000.
             r[0].flashBase = 0x100000;
             r[1].flashBase = 0;
             t.Image("zImage", Pattern(1, 0x20000));
             t.Image("rd.bin", Pattern(2, 13 * 0x20000));
         },
         nullptr,
         "<11>UPDTDoPatch(L): new range 0x00000000+0x000E0000 of partition [zImage] lies outside "
         "the flash, nothing written\n"},
        {"vendor's image does not fit and vendor never grows",
         [](FlashPatch &t, std::vector<FisRecord> &) { t.Image("vendor", Pattern(1, 0x40001)); },
         nullptr,
         "<11>ErrUPDTAdjustPartitionSize(L): negative balance\n"
         "<11>UPDTDoPatch(L): fail to resize\n"},
    };
    // clang-format on
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<FisRecord> records = UsualFisRecords();
        // Runs before Setup, so the records it edits are the ones written into the directory and
        // the partition table.
        row.scene(*this, records);
        std::vector<FlashPartition> parts = qeltsim::Sim::DefaultNorLayout();
        // The simulator's partitions mirror the edited records, so the plan and the table agree.
        for (size_t k = 0; k < 6; ++k) {
            parts[k].start = records[k].flashBase;
            parts[k].size = records[k].size;
        }
        Setup(kEb, kFlash, parts, records);
        // Only the plan is made here, with no backup. That leaves a gap in which afterPlan can
        // change the images before UPDTDoPatch runs.
        ASSERT_EQ(UPDTInitPatchInfo(fis.data(), int(fis.size())), 0);
        if (row.afterPlan)
            row.afterPlan(*this);
        sim.ClearLog();
        NewLog();
        EXPECT_EQ(UPDTDoPatch(fis.data(), int(fis.size())), -1);
        // This is the unfiltered request log: not even a geometry query reaches the simulator.
        EXPECT_EQ(sim.Log(), std::vector<std::string>{});
        EXPECT_TRUE(sim.Image() == before);
        std::string log = Log();
        EXPECT_NE(log.find(row.line), std::string::npos) << log;
        for (const char *name : {"zImage", "rd.bin", "vendor"})
            std::remove((patchDir + "/" + name).c_str());
    }
}

// The directory's own image is written last and replaces the entries written before it; the
// request for its own entry then works on the new directory.
TEST_F(FlashPatch, WritesTheDirectoryImageLastOverTheEntriesBeforeIt)
{
    UsualSetup();
    std::string zImage = Pattern(5, 0x30000);
    Image("zImage", zImage);
    // The directory image starts as a copy of the current directory, so every entry except
    // vendor's length stays as before.
    std::string directory = before.substr(kFisBase, 7 * 256); // six records and the end marker
    PutLe32(directory, 256 * 3 + 32, 0x12345);                // vendor's length, say
    Image("FIS Directory", directory);
    ASSERT_EQ(Patch(), 0);

    std::string want = before;
    want.replace(0x40000, 0x100000, Padded(zImage, 0x100000));
    // The directory partition is erased whole and holds the 1792-byte image padded with 0xFF.
    want.replace(kFisBase, 0x20000, Padded(directory, 0x20000));
    // The directory's own entry is written after the image, so it records the image's 7 x 256 =
    // 1792 bytes in the new directory.
    SetFisRecord(want, 5, kFisBase, 0x20000, uint32_t(directory.size()));
    EXPECT_TRUE(sim.Image() == want);
    std::vector<fis_image_desc> now = ReadFis();
    ASSERT_EQ(now.size(), 6u);
    EXPECT_EQ(now[1].data_length, 0xE0000u); // zImage's new entry is gone with the old directory
    EXPECT_EQ(now[3].data_length, 0x12345u);
    EXPECT_EQ(now[5].data_length, 7u * 256);

    ASSERT_EQ(RollBack(), 0);
    EXPECT_TRUE(sim.Image() == before);
}

TEST_F(FlashPatch, RollBackChecksEachBackupBeforeErasingItsPartition)
{
    // One harm done between the patch and the roll-back. zImageRestored says whether zImage, which
    // is restored before rd.gz, must be back to its old bytes.
    struct Row {
        const char *label;
        std::function<void(FlashPatch &)> harm;
        std::string line;
        bool zImageRestored;
    };
    // clang-format off
    const Row rows[] = {
        {"rd.gz's backup is missing",
         [](FlashPatch &t) { std::remove((t.patchDir + "/b@ckup/mtd_rd.gz").c_str()); },
         "<11>UPDTRollBack(L): backup [PATCH/b@ckup/mtd_rd.gz] is missing, unreadable or not "
         "1572864 bytes; [DEV2] left as it is\n", true},
        {"rd.gz's backup is short",
         [](FlashPatch &t) { truncate((t.patchDir + "/b@ckup/mtd_rd.gz").c_str(), 0x17FFFF); },
         "not 1572864 bytes; [DEV2] left as it is\n", true},
        {"the first restore fails: the roll-back stops there",
         [](FlashPatch &t) { t.sim.FailRequest("MEMERASE", t.devs[1], 1, EIO); },
         "<11>UPDTRollBack: QELTMTDErasePartition() fail\n", false},
    };
    // clang-format on
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        UsualSetup();
        GrowAndShrink layout;
        layout.Place(*this);
        ASSERT_EQ(Patch(), 0);
        // The flash after a successful patch; rd.gz's new range must still hold these bytes after
        // the failed roll-back.
        std::string patched = sim.Image();
        row.harm(*this);
        // Every harm makes the roll-back return -1.
        EXPECT_EQ(RollBack(), -1);
        std::string log = Log();
        EXPECT_NE(log.find(row.line), std::string::npos) << log;
        // rd.gz is never touched: no request reaches its device.
        for (const std::string &line : Requests())
            EXPECT_EQ(line.find("DEV2"), std::string::npos) << line;
        // rd.gz's range from the patch, 0x180000 + 0x140000, is unchanged.
        EXPECT_TRUE(sim.Image(0x180000, 0x140000) == patched.substr(0x180000, 0x140000));
        if (row.zImageRestored) {
            // Only in the rows where zImage's restore ran: its old 0x100000 bytes are back.
            EXPECT_TRUE(sim.Image(0x40000, 0x100000) == before.substr(0x40000, 0x100000));
        }
    }
}

// A partition the patch never erased nor wrote still holds what its backup holds: the roll-back
// opens no erase window there, and only gives back the range the patch had set. A plan refused
// before the first request leaves the roll-back nothing to do on the flash.
TEST_F(FlashPatch, RollBackLeavesAlonePartitionsThePatchNeverErased)
{
    UsualSetup();
    Image("zImage", Pattern(1, 0x30000));
    Image("rd.bin", Pattern(2, 0x30000));
    // Only rd.gz's device fails; zImage is written and then rolled back.
    sim.FailRequest("MEMUNLOCK", devs[2], 0, EIO); // every try of rd.gz fails before its erase
    EXPECT_EQ(Patch(), -1);
    ASSERT_EQ(RollBack(), 0);
    EXPECT_TRUE(sim.Image() == before);
    // rd.gz gets only the range request that gives back 0x140000 + 0x180000, with no unlock and no
    // erase. zImage is unlocked, erased whole and given its old entry.
    EXPECT_EQ(Requests(), (std::vector<std::string>{
                              "PARTRANGE DEV1 0x00040000+0x00100000 -> 0",
                              "MEMUNLOCK DEV1 0x00000000+0x00100000 -> 0",
                              "MEMERASE DEV1 0x00000000+0x00100000 -> 0",
                              "FISENTRY DEV5 name=\"zImage\" flash_base=0x00040000 size=0x00100000 "
                              "data_length=0x000E0000 -> 0",
                              "PARTRANGE DEV2 0x00140000+0x00180000 -> 0",
                          }));
    EXPECT_NE(Log().find("<11>UPDTRollBack: skip recoverying [rd.gz]\n"), std::string::npos);

    // A second scene in the same test: Setup rebuilds the flash, the plan table and the counters.
    UsualSetup();
    Image("vendor", Pattern(3, 0x40001)); // no partition can give vendor room
    EXPECT_EQ(Patch(), -1);
    ASSERT_EQ(RollBack(), 0);
    // The plan was refused, so the roll-back sends no request at all, not even a geometry query.
    EXPECT_EQ(sim.Log(), std::vector<std::string>{});
    EXPECT_TRUE(sim.Image() == before);
    for (const char *name : {"zImage", "rd.bin", "vendor"})
        std::remove((patchDir + "/" + name).c_str());
}

TEST_F(FlashPatch, RollBackRefusesWithoutAFisListAndHasNothingToDoWithoutAPlan)
{
    UsualSetup();
    // Discards earlier log text, so the next Log() holds only the roll-back's message.
    NewLog();
    EXPECT_EQ(UPDTRollBack(nullptr, 0), -1);
    EXPECT_EQ(Log(), "<11>UPDTRollBack(L): parameter error \n");
    // With an empty plan, both the roll-back and the patch return 0, send no request and log
    // nothing.
    gnPatchInfo = 0;
    EXPECT_EQ(UPDTRollBack(fis.data(), int(fis.size())), 0);
    EXPECT_EQ(UPDTDoPatch(fis.data(), int(fis.size())), 0);
    EXPECT_EQ(sim.Log(), std::vector<std::string>{});
    EXPECT_EQ(Log(), "");
}

} // namespace
