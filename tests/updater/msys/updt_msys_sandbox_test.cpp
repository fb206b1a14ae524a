// The second flash engine on the simulated eight-partition flash: inside the sandbox the
// partitions are /dev/mtd0../dev/mtd7, as the engine names them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "qeltsim.hpp"
#include "sandbox.hpp"
#include "testkit.hpp"
#include "updater.h"

namespace {

constexpr uint32_t kUnit = 16384;
constexpr std::array<uint32_t, 8> kUnits = {8, 200, 300, 40, 40, 100, 100, 179};
// The bytes each partition holds at the start; the rest of it is erased.
constexpr std::array<uint32_t, 8> kData = {100000, 3000000, 1000000, 500000,
                                           16384,  200000,  1,       2000000};
const char *const kNames[8] = {"loader", "kernel", "rootfs", "config",
                               "user",   "extra",  "spare",  "data"};
const char *const kFiles[8] = {"loader.img", "kernel.img", "rootfs.img", "config.img",
                               "user.img",   "extra.img",  "spare.img",  "data.img"};

std::string Pattern(int seed, size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char(i * 13 + size_t(seed) * 101 + i / 251);
    return s;
}

// Flash images compared without printing megabytes: the first offset where they differ.
::testing::AssertionResult SameBytes(const std::string &actual, const std::string &expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i])
        ++i;
    return ::testing::AssertionFailure()
           << "sizes " << actual.size() << " and " << expected.size() << ", first difference at "
           << i << " (unit " << i / kUnit << ")";
}

std::string Record(int value)
{
    char buf[20];
    std::snprintf(buf, sizeof buf, "P:%d:      ", value);
    return buf;
}

class MSysFlash : public ::testing::Test {
  protected:
    void SetUp() override
    {
        SANDBOX_REQUIRED();
        sim = std::make_unique<qeltsim::Sim>(dir.file("sim.state"));
        sim->SetupMsys("/dev", kUnits);
        for (size_t k = 0; k < 8; ++k) {
            sim->WriteRaw(sim->Partition(k).start, Pattern(int(k), kData[k]));
            sim->SetDataLength(k, kData[k]);
        }
        before = sim->Image();
        ASSERT_EQ(::mkdir(patchDir.c_str(), 0755), 0);
        savedCwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(savedCwd, 0);
        ASSERT_EQ(::chdir(patchDir.c_str()), 0);
        std::snprintf(gszUpdaterDir, sizeof gszUpdaterDir, "%s", patchDir.c_str());
        for (int i = 0; i < 8; ++i)
            grgPatchInfo[i] = {kNames[i], kFiles[i], 0, 0, 0, 0, 0, 0, 1};
        gnPatchInfo = 8;
        gEraseBlockSize = 0;
        gbGroupUpdate = 0;
        std::memset(rec, 0, sizeof rec);
    }

    void TearDown() override
    {
        if (savedCwd >= 0) {
            EXPECT_EQ(::fchdir(savedCwd), 0);
            ::close(savedCwd);
        }
        for (PATCH_INFO &e : grgPatchInfo)
            e = {};
        gnPatchInfo = 0;
        gEraseBlockSize = 0;
        gbGroupUpdate = 0;
        if (sim) {
            EXPECT_EQ(sim->Violations(), std::vector<std::string>{}) << sim->Table();
        }
    }

    void Image(int i, const std::string &bytes) { sandbox::WriteFile(Path(kFiles[i]), bytes); }
    std::string Path(const std::string &name) { return std::string(gszUpdaterDir) + "/" + name; }
    std::string BackupPath(int i) { return Path("b@ckup/mtd_") + kNames[i]; }

    // Reads the table and plans, then backs every partition up as the first engine names its
    // copies; the request and message logs start empty after it.
    void Plan(int expectPlan = 0)
    {
        ASSERT_EQ(UPDTMSysGetPartitionInfo(rec), 8);
        ASSERT_EQ(UPDTMSysInitPatchInfo(rec, 8), expectPlan);
        for (size_t k = 0; k < 8; ++k)
            sandbox::WriteFile(BackupPath(int(k)),
                               sim->Image(sim->Partition(k).start, sim->Partition(k).size));
        std::remove("/tmp/update.progress");
        sim->ClearLog();
        Messages();
    }

    // The messages logged since the last call, source lines shown as "(N)".
    std::vector<std::string> Messages()
    {
        std::vector<std::string> out =
            sandbox::SyslogSince(logMark, sandbox::kAnyLevel, sandbox::Prefix::Numbered);
        logMark += out.size();
        return out;
    }
    bool Logged(const std::vector<std::string> &messages, const std::string &text)
    {
        for (const std::string &m : messages)
            if (m.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::string Progress() { return sandbox::ReadFile("/tmp/update.progress"); }

    // The flash as the partitions lay it out, each holding these bytes and erased after them.
    std::string Expected(const std::array<uint32_t, 8> &units, const std::vector<std::string> &data)
    {
        std::string flash(967 * kUnit, '\xFF');
        size_t start = 0;
        for (size_t k = 0; k < 8; ++k) {
            flash.replace(start, data[k].size(), data[k]);
            start += units[k] * kUnit;
        }
        return flash;
    }
    // Partition k's bytes before the test, in the layout the flash started with.
    std::string Old(size_t k)
    {
        size_t start = 0;
        for (size_t i = 0; i < k; ++i)
            start += kUnits[i] * kUnit;
        return before.substr(start, kUnits[k] * kUnit);
    }

    testkit::TempDir dir;
    std::unique_ptr<qeltsim::Sim> sim;
    // Blanks, quotes and "$(...)" in the directory show that every command quotes its paths.
    const std::string patchDir = dir.file("up d'@te $(false)");
    std::string before;
    fis_image_desc rec[8];
    int savedCwd = -1;
    size_t logMark = 0;
};

TEST_F(MSysFlash, ReadsTheTableUnderThePatchTableNamesLeavingOtherBytes)
{
    grgPatchInfo[5].szPart = "fifteen-chars-x";
    std::memset(rec, 0xA5, sizeof rec);
    ASSERT_EQ(UPDTMSysGetPartitionInfo(rec), 8);
    uint32_t base = 0;
    for (size_t k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        EXPECT_STREQ(rec[k].name, grgPatchInfo[k].szPart);
        EXPECT_EQ(rec[k].flash_base, base);
        EXPECT_EQ(rec[k].size, kUnits[k] * kUnit);
        EXPECT_EQ(rec[k].data_length, kData[k]);
        EXPECT_EQ(rec[k].mem_base, 0xA5A5A5A5u);
        EXPECT_EQ(rec[k].entry_point, 0xA5A5A5A5u);
        EXPECT_EQ(rec[k].desc_cksum, 0xA5A5A5A5u);
        base += kUnits[k] * kUnit;
    }
    EXPECT_EQ(uint8_t(rec[0].name[7]), 0xA5); // after "loader" and its NUL
    EXPECT_EQ(sim->Log(), std::vector<std::string>{"MSYSTABLE /dev/mtd0 -> 0"});

    sim->FailRequest("MSYSTABLE", "/dev/mtd0", 1, EIO);
    Messages();
    EXPECT_EQ(UPDTMSysGetPartitionInfo(rec), -1);
    EXPECT_EQ(Messages(), std::vector<std::string>{
                              "UPDTMSysGetPartitionInfo(N): fail to get partition information, "
                              "errno = 5"});
}

// The three operations that read eight entries refuse a table that cannot cover the flash
// before any request, and the patch and roll-back refuse to divide by an unknown unit.
TEST_F(MSysFlash, RefusesTablesThatDoNotCoverTheFlashBeforeAnyRequest)
{
    Plan();
    Image(1, std::string(210 * kUnit + 5, 'k')); // a plan that re-partitions
    ASSERT_EQ(UPDTMSysInitPatchInfo(rec, 8), 0);
    ASSERT_LT(grgPatchInfo[1].balance, 0);
    struct Case {
        const char *label;
        int nPatchInfo;
        int index;
        const char *szPart;
        uint32_t eraseBlock;
    };
    const Case cases[] = {
        {"seven entries", 7, 0, "loader", kUnit},
        {"a NULL name", 8, 6, nullptr, kUnit},
        {"a name of 16 characters", 8, 2, "sixteen-chars-xx", kUnit},
        {"no plan in this process", 8, 0, "loader", 0},
    };
    const std::vector<PATCH_INFO> saved(grgPatchInfo, grgPatchInfo + 8);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::copy(saved.begin(), saved.end(), grgPatchInfo);
        gnPatchInfo = c.nPatchInfo;
        grgPatchInfo[c.index].szPart = c.szPart;
        gEraseBlockSize = c.eraseBlock;
        fis_image_desc fresh[8] = {};
        int bRepartitioned = 0;
        if (c.eraseBlock != 0) {
            EXPECT_EQ(UPDTMSysGetPartitionInfo(fresh), -1);
        }
        EXPECT_EQ(UPDTMSysDoPatch(rec, 8, &bRepartitioned), -1);
        EXPECT_EQ(bRepartitioned, 0);
        EXPECT_EQ(UPDTMSysRollBack(rec, 8, 1), -1);
        EXPECT_EQ(sim->Log(), std::vector<std::string>{});
        EXPECT_TRUE(Logged(Messages(), "parameter error"));
    }
    EXPECT_TRUE(SameBytes(sim->Image(), before));
    gEraseBlockSize = kUnit;
    EXPECT_EQ(UPDTMSysDoPatch(rec, 8, nullptr), -1);
    EXPECT_EQ(UPDTMSysInitPatchInfo(rec, 7), -1); // fewer records than entries
    EXPECT_EQ(UPDTMSysFormat(kUnits.data(), 7), -1);
    EXPECT_EQ(UPDTMSysFormat(nullptr, 8), -1);
    EXPECT_EQ(sim->Log(), std::vector<std::string>{});
}

TEST_F(MSysFlash, PlansEveryEntryAgainstTheFlashLimit)
{
    Image(0, std::string(kUnit, 'a'));
    Image(3, std::string(kUnit + 1, 'c'));
    ASSERT_EQ(UPDTMSysGetPartitionInfo(rec), 8);
    Messages();
    ASSERT_EQ(UPDTMSysInitPatchInfo(rec, 8), 0);
    EXPECT_EQ(gEraseBlockSize, kUnit);
    struct Want {
        uint32_t datalen;
        int32_t balance;
        int32_t fNeedUpdate;
    };
    // An image takes its own size; a missing one keeps the partition's data length.
    const Want want[8] = {{kUnit, 7, 1},  {3000000, 16, 0}, {1000000, 238, 0}, {kUnit + 1, 38, 1},
                          {16384, 39, 0}, {200000, 87, 0},  {1, 99, 0},        {2000000, 56, 0}};
    uint32_t base = 0;
    for (size_t k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        const PATCH_INFO &e = grgPatchInfo[k];
        EXPECT_EQ(e.start, base);
        EXPECT_EQ(e.size, kUnits[k] * kUnit);
        EXPECT_EQ(e.datalen, want[k].datalen);
        EXPECT_EQ(e.balance, want[k].balance);
        EXPECT_EQ(e.fNeedUpdate, want[k].fNeedUpdate);
        EXPECT_EQ(e.delta, 0);
        base += e.size;
    }
    std::vector<std::string> log = Messages();
    ASSERT_EQ(log.size(), 15u);
    EXPECT_EQ(log[0], "Available flash units = 967 blocks, eraseblock = 16384 bytes");
    EXPECT_EQ(log[1], "PATCHINFO: partition[loader] file[loader.img] start = [0x00000000] "
                      "size[0x131072] datalen=[0x00004000] nblock[1] balance[7] fneedupdate[1]");
    EXPECT_EQ(log[2], "UPDTMSysInitPatchInfo(N): file [kernel.img] not included in the patch "
                      "package ");
    EXPECT_EQ(log[3], "PATCHINFO: partition[kernel] file[kernel.img] start = [0x00020000] "
                      "size[0x3276800] datalen=[0x002DC6C0] nblock[184] balance[16] "
                      "fneedupdate[0]");

    // 967 units of data fill the flash exactly; one more does not fit.
    struct Limit {
        uint32_t firstLength;
        int result;
    };
    for (const Limit &l : {Limit{960 * kUnit, 0}, Limit{960 * kUnit + 1, -1}}) {
        std::remove(kFiles[0]);
        std::remove(kFiles[3]);
        rec[0].data_length = l.firstLength;
        for (size_t k = 1; k < 8; ++k)
            rec[k].data_length = 1;
        EXPECT_EQ(UPDTMSysInitPatchInfo(rec, 8), l.result) << l.firstLength;
        log = Messages();
        EXPECT_EQ(Logged(log, "UPDTMSysInitPatchInfo(N): the binary size exceeds flash size "
                              "limit(total = 968 blocks)"),
                  l.result != 0);
    }
    gnPatchInfo = 0;
    EXPECT_EQ(UPDTMSysInitPatchInfo(rec, 1), 0);
    EXPECT_EQ(UPDTMSysInitPatchInfo(rec, 0), -1);
}

TEST_F(MSysFlash, WritesAllEightImagesWithoutFormatting)
{
    std::vector<std::string> data;
    for (int k = 0; k < 8; ++k) {
        data.push_back(Pattern(40 + k, kData[size_t(k)] / 2 + 1));
        Image(k, data.back());
    }
    Plan();
    int bRepartitioned = 0;
    ASSERT_EQ(UPDTMSysDoPatch(rec, 8, &bRepartitioned), 0);
    EXPECT_EQ(bRepartitioned, 0);
    EXPECT_EQ(sim->Log(), std::vector<std::string>{}); // no format, no partition request
    std::string expected = before;
    for (size_t k = 0; k < 8; ++k)
        expected.replace(sim->Partition(k).start, data[k].size(), data[k]);
    EXPECT_TRUE(SameBytes(sim->Image(), expected));
    for (size_t k = 0; k < 8; ++k)
        EXPECT_EQ(sim->DataLength(k), data[k].size());
    EXPECT_EQ(Progress(), Record(100));
    std::vector<std::string> log = Messages();
    ASSERT_EQ(log.size(), 16u);
    EXPECT_EQ(log[0], "szCmd=[/bin/dd if='" + patchDir.substr(0, patchDir.find('\'')) +
                          "'\\''@te $(false)/loader.img' of='/dev/mtd0' bs=16384]");
    EXPECT_EQ(log[15], "UPDTMSysDoPatch: Finish updating [data]");
}

// Only what has an image is written, unless the caller asks for every partition; skipped
// entries still advance the progress value but write no record.
TEST_F(MSysFlash, WritesSomeImagesOrEveryPartitionWhenAsked)
{
    const std::string kernel = Pattern(7, 1000), config = Pattern(8, 600000);
    Image(1, kernel);
    Image(3, config);
    Plan();
    int bRepartitioned = 0;
    ASSERT_EQ(UPDTMSysDoPatch(rec, 8, &bRepartitioned), 0);
    std::string expected = before;
    expected.replace(sim->Partition(1).start, kernel.size(), kernel);
    expected.replace(sim->Partition(3).start, config.size(), config);
    EXPECT_TRUE(SameBytes(sim->Image(), expected));
    EXPECT_EQ(Progress(), Record(80));
    std::vector<std::string> log = Messages();
    EXPECT_EQ(log[0], "UPDTMSysDoPatch: skip updating [loader]");
    EXPECT_TRUE(Logged(log, "UPDTMSysDoPatch: Finish updating [config]"));
    EXPECT_EQ(log.back(), "UPDTMSysDoPatch: skip updating [data]");
    EXPECT_EQ(sim->Log(), std::vector<std::string>{});

    // Forced: the partitions without an image come back from their backups, unchanged.
    const std::string kernel2 = Pattern(9, 2000);
    Image(1, kernel2);
    bRepartitioned = 1;
    ASSERT_EQ(UPDTMSysDoPatch(rec, 8, &bRepartitioned), 0);
    expected.replace(sim->Partition(1).start, kernel2.size(), kernel2);
    EXPECT_TRUE(SameBytes(sim->Image(), expected));
    EXPECT_EQ(Progress(), Record(100));
    EXPECT_TRUE(Logged(Messages(), "/b@ckup/mtd_loader' of='/dev/mtd0' bs=16384]"));
}

// The kernel's image outgrows its partition: the partition with the most to spare gives the
// units, the flash is formatted and divided anew, and every partition is written again.
TEST_F(MSysFlash, RepartitionsAndWritesEveryPartitionFromImageOrBackup)
{
    const std::string kernel = Pattern(11, 210 * kUnit + 5); // 211 units in a partition of 200
    const std::string config = Pattern(12, 300);
    Image(1, kernel);
    Image(3, config);
    Plan();
    int bRepartitioned = 0;
    ASSERT_EQ(UPDTMSysDoPatch(rec, 8, &bRepartitioned), 0);
    EXPECT_EQ(bRepartitioned, 1);
    EXPECT_EQ(sim->Log(), (std::vector<std::string>{
                              "MSYSFORMAT /dev/mtd0 967 -> 0",
                              "MSYSPARTITION /dev/mtd0 8 211 289 40 40 100 100 179 -> 0",
                          }));
    const std::array<uint32_t, 8> units = {8, 211, 289, 40, 40, 100, 100, 179};
    // rootfs gave 11 units: only the part of its backup that fits is written back.
    const std::vector<std::string> data = {
        Old(0), kernel, Old(2).substr(0, 289 * kUnit), config, Old(4), Old(5), Old(6), Old(7)};
    EXPECT_TRUE(SameBytes(sim->Image(), Expected(units, data)));
    EXPECT_EQ(sim->Partition(7).size, 179 * kUnit);
    EXPECT_EQ(Progress(), Record(100));
    std::vector<std::string> log = Messages();
    EXPECT_EQ(log[0], "UPDTMSysDoPatch(N): NEED RE-PARTITION!!");
    EXPECT_TRUE(Logged(log, "/b@ckup/mtd_rootfs' of='/dev/mtd2' bs=16384 count=289]"));

    // The roll-back gives back the old sizes and every partition's old bytes.
    ASSERT_EQ(UPDTMSysRollBack(rec, 8, bRepartitioned), 0);
    EXPECT_TRUE(SameBytes(sim->Image(), before));
    EXPECT_EQ(sim->Partition(2).size, 300 * kUnit);
    EXPECT_EQ(Progress(), Record(100));
    log = Messages();
    ASSERT_EQ(log.size(), 16u);
    EXPECT_EQ(log[14].substr(log[14].find(": command=[") + 11),
              "/bin/dd if='" + patchDir.substr(0, patchDir.find('\'')) +
                  "'\\''@te $(false)/b@ckup/mtd_data' of='/dev/mtd7' bs=16384]");
    EXPECT_EQ(log[15], "UPDTMSysRollBack: Finish updating [data]");
}

// Nothing is changed when a partition would be left without a source after the format: in a
// group update every image must be there; otherwise its image or backup.
TEST_F(MSysFlash, RefusesToFormatWhenAPartitionHasNoSource)
{
    Image(1, std::string(210 * kUnit + 5, 'k'));
    Plan();
    const std::vector<PATCH_INFO> saved(grgPatchInfo, grgPatchInfo + 8);
    int bRepartitioned = 0;
    gbGroupUpdate = 1;
    EXPECT_EQ(UPDTMSysDoPatch(rec, 8, &bRepartitioned), -1);
    EXPECT_TRUE(Logged(Messages(), "failed to update. [loader.img] does not exist"));

    gbGroupUpdate = 0;
    ASSERT_EQ(std::remove(BackupPath(6).c_str()), 0);
    EXPECT_EQ(UPDTMSysDoPatch(rec, 8, &bRepartitioned), -1);
    EXPECT_TRUE(Logged(Messages(), "failed to update. [" + BackupPath(6) + "] does not exist"));
    EXPECT_EQ(bRepartitioned, 0);
    EXPECT_EQ(sim->Log(), std::vector<std::string>{});
    EXPECT_TRUE(SameBytes(sim->Image(), before));
    EXPECT_EQ(grgPatchInfo[2].size, saved[2].size); // not even the plan was resized

    // The roll-back does not format without every backup either.
    EXPECT_EQ(UPDTMSysRollBack(rec, 8, 1), -1);
    EXPECT_EQ(sim->Log(), std::vector<std::string>{});
}

// A command cut to its 256 bytes would copy another file, or into another place: with an updater
// directory of 210 characters the paths still fit but the commands do not, and nothing runs.
TEST_F(MSysFlash, RefusesCommandsThatWouldBeCut)
{
    std::string longDir = patchDir;
    while (longDir.size() < 210) {
        longDir += "/" + std::string(std::min<size_t>(60, 209 - longDir.size()), 'd');
        ASSERT_EQ(::mkdir(longDir.c_str(), 0755), 0) << longDir;
    }
    ASSERT_EQ(longDir.size(), 210u);
    ASSERT_EQ(::chdir(longDir.c_str()), 0);
    std::snprintf(gszUpdaterDir, sizeof gszUpdaterDir, "%s", longDir.c_str());
    Image(1, std::string(210 * kUnit + 5, 'k'));
    Plan();
    int bRepartitioned = 0;
    EXPECT_EQ(UPDTMSysDoPatch(rec, 8, &bRepartitioned), -1);
    EXPECT_EQ(bRepartitioned, 0);
    EXPECT_TRUE(Logged(Messages(), "UPDTMSysDoPatch(N): the command writing [/dev/mtd0] does not "
                                   "fit in 256 bytes"));
    EXPECT_EQ(UPDTMSysRollBack(rec, 8, 1), -1);
    EXPECT_TRUE(Logged(Messages(), "UPDTMSysRollBack(N): the command writing [/dev/mtd0] does "
                                   "not fit in 256 bytes"));
    EXPECT_EQ(sim->Log(), std::vector<std::string>{});
    EXPECT_TRUE(SameBytes(sim->Image(), before));
}

TEST_F(MSysFlash, RollsBackEveryFaultToTheSameBytes)
{
    struct Case {
        const char *label;
        bool bResize;
        const char *request; // injected into the flash, or nullptr
        int brokenImage;     // an image that dd cannot read, or -1
        int failedAt;        // 0: the table read, 1: the patch
        int bRepartitioned;  // after the patch
    };
    const Case cases[] = {
        {"table read", true, "MSYSTABLE", -1, 0, 0},
        {"format", true, "MSYSFORMAT", -1, 1, 1},
        {"partition sizes after the format", true, "MSYSPARTITION", -1, 1, 1},
        {"dd after the format", true, nullptr, 4, 1, 1},
        {"dd without a format", false, nullptr, 4, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        sim->SetupMsys("/dev", kUnits);
        for (size_t k = 0; k < 8; ++k) {
            sim->WriteRaw(sim->Partition(k).start, Pattern(int(k), kData[k]));
            sim->SetDataLength(k, kData[k]);
        }
        ASSERT_TRUE(SameBytes(sim->Image(), before));
        for (int k = 0; k < 8; ++k)
            Image(k, Pattern(60 + k, 500));
        if (c.bResize)
            Image(1, Pattern(61, 230 * kUnit));
        if (c.brokenImage >= 0) {
            std::remove(kFiles[c.brokenImage]);
            ASSERT_EQ(::mkdir(kFiles[c.brokenImage], 0755), 0); // found, but dd cannot read it
        }
        if (c.request)
            sim->FailRequest(c.request, "/dev/mtd0", 1, EIO);
        if (c.failedAt == 0) {
            EXPECT_EQ(UPDTMSysGetPartitionInfo(rec), -1);
        } else {
            Plan();
            int bRepartitioned = 0;
            EXPECT_EQ(UPDTMSysDoPatch(rec, 8, &bRepartitioned), -1);
            EXPECT_EQ(bRepartitioned, c.bRepartitioned);
            if (c.bResize && c.brokenImage >= 0) {
                EXPECT_EQ(sim->Partition(1).size, 230 * kUnit); // the new layout is in place
            }
            ASSERT_EQ(UPDTMSysRollBack(rec, 8, bRepartitioned), 0);
            std::vector<std::string> requests = sim->Log();
            EXPECT_EQ(std::count(requests.begin(), requests.end(),
                                 "MSYSPARTITION /dev/mtd0 8 200 300 40 40 100 100 179 -> 0"),
                      bRepartitioned);
        }
        EXPECT_TRUE(SameBytes(sim->Image(), before));
        for (size_t k = 0; k < 8; ++k)
            EXPECT_EQ(sim->Partition(k).size, kUnits[k] * kUnit);
        if (c.brokenImage >= 0)
            ::rmdir(kFiles[c.brokenImage]);
    }
}

// Only a flag of exactly 1 re-partitions on the way back; every partition is restored anyway.
TEST_F(MSysFlash, RollBackFormatsOnlyForAFlagOfOne)
{
    Plan();
    for (size_t k = 0; k < 8; ++k)
        testkit::WriteFile("/dev/mtd" + std::to_string(k), Pattern(90 + int(k), 3000));
    sim->Sync();
    ASSERT_NE(sim->Image(), before);
    sim->ClearLog();
    ASSERT_EQ(UPDTMSysRollBack(rec, 8, 2), 0);
    EXPECT_EQ(sim->Log(), std::vector<std::string>{});
    EXPECT_TRUE(SameBytes(sim->Image(), before));

    sim->FailRequest("MSYSFORMAT", "/dev/mtd0", 1, EIO);
    EXPECT_EQ(UPDTMSysRollBack(rec, 8, 1), -1);
    EXPECT_TRUE(Logged(Messages(), "UPDTMSysRollBack(N): fail to resize"));
    EXPECT_EQ(sim->Log(),
              std::vector<std::string>{"MSYSFORMAT /dev/mtd0 967 -> -1 EIO (injected)"});
}

} // namespace
