// Self-tests of the platform simulator: the flash rules it enforces and the kernel behaviour the
// flash code relies on, exercised through the seam as product code calls it.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mtd/mtd-user.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qelt.h"
#include "qeltsim.hpp"
#include "sim_state.hpp"
#include "testkit.hpp"

namespace {

// Request codes handed to QELTPlatformIoctl just as product code passes them. The simulator tells
// the requests apart by these values, and its log names them MEMGETINFO, MEMERASE, PARTRANGE and
// so on.
constexpr unsigned long kMemGetInfo = 0x80204D01ul;
constexpr unsigned long kMemErase = 0x40084D02ul;
constexpr unsigned long kMemLock = 0x40084D05ul;
constexpr unsigned long kMemUnlock = 0x40084D06ul;
constexpr unsigned long kSetPartRange = 0x40084D16ul;
constexpr unsigned long kSetFisEntry = 0x401C4D17ul;
constexpr unsigned long kMsysFormat = 0x40044D18ul;
constexpr unsigned long kMsysPartition = 0x40044D19ul;
constexpr unsigned long kMsysTable = 0x80044D1Aul;
constexpr unsigned long kBiosSchedule = 0xC1344B13ul;
constexpr unsigned long kBiosHwCommand = 0xC0884B01ul;
constexpr unsigned long kBiosClock = 0xC0074B05ul;

// Erase block size of the default NOR layout, checked against the reported geometry. Every erase
// in these tests works in multiples of it.
constexpr uint32_t kBlock = 0x20000;

// Outcome of one request: result is what the seam returned, and err is errno when result is -1 and
// 0 otherwise.
struct Answer {
    int result;
    int err;
};

// Opens dev, sends one request through the seam and closes it again, as product code does.
Answer Send(const std::string &dev, unsigned long request, void *arg, int flags = O_RDWR)
{
    // The open mode matters, because the simulator checks it: an erase through an O_RDONLY
    // descriptor comes back EPERM.
    int fd = ::open(dev.c_str(), flags);
    // -2 marks a failed open, so it cannot be taken for the -1 of a refused request.
    if (fd < 0)
        return {-2, errno};
    errno = 0;
    int result = QELTPlatformIoctl(fd, dev.c_str(), request, arg);
    // errno is read before close, which may change it.
    Answer a{result, result == -1 ? errno : 0};
    ::close(fd);
    return a;
}

// Writes into a partition file without O_TRUNC, so the file keeps its size and only the bytes at
// offset change, as on a device node. A failing ASSERT returns from this helper only, and the
// calling test carries on.
void Overwrite(const std::string &path, uint32_t offset, const std::string &bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Each test gets its own temporary directory for the state file and the device files. dir is
// declared before sim, so it already exists when the constructor passes its paths to sim.
class SimTest : public ::testing::Test {
  protected:
    // In the default NOR layout, mtd1 starts at 0x40000 in the flash image and is 1 MiB long, and
    // mtd5 holds the directory records read below.
    SimTest() : sim(dir.file("sim.state")) { sim.SetupDefaultNor(dir.file("dev")); }
    std::string Dev(size_t k) { return sim.DevicePath(k); }

    testkit::TempDir dir;
    qeltsim::Sim sim;
};

TEST_F(SimTest, ReportsGeometryAndExposesPartitionsAsFiles)
{
    mtd_info_user info{};
    EXPECT_EQ(Send(Dev(1), kMemGetInfo, &info, O_RDONLY).result, 0);
    EXPECT_EQ(info.type, MTD_NORFLASH);
    EXPECT_EQ(info.size, 0x100000u);
    EXPECT_EQ(info.erasesize, kBlock);
    // A fresh partition reads as erased NOR, with every byte 0xFF.
    EXPECT_EQ(testkit::ReadFile(Dev(1)), std::string(0x100000, '\xFF'));
    // mtd5 holds 256-byte directory records. The first is named RedBoot and the second zImage, and
    // the seventh starts with 0xFF, an unused slot.
    std::string dir5 = testkit::ReadFile(Dev(5));
    EXPECT_EQ(dir5.substr(0, 7), std::string("RedBoot", 7));
    EXPECT_EQ(dir5.substr(256, 6), "zImage");
    EXPECT_EQ(static_cast<unsigned char>(dir5[6 * 256]), 0xFFu);
    // Reading partition files bypasses the seam, so the log holds only the one request.
    EXPECT_EQ(sim.Log(), (std::vector<std::string>{"MEMGETINFO " + Dev(1) + " -> 0"}));
}

// One erase request and the errno it must fail with, or 0 when it must succeed. name labels the
// test instance.
struct EraseCase {
    const char *name;
    uint32_t start;
    uint32_t length;
    int err;
};
// Lets googletest print a case by its name instead of its raw bytes.
void PrintTo(const EraseCase &c, std::ostream *os)
{
    *os << c.name;
}

// Runs each EraseCase against a fresh default NOR layout.
class SimEraseTest : public SimTest, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(SimEraseTest, AcceptsOnlyWholeBlocksInsideThePartition)
{
    const EraseCase &c = GetParam();
    // Zeroing the partition first makes every 0xFF found afterwards the work of the erase. A
    // refused request must leave none, and an accepted one exactly length bytes, all inside the
    // range. Zeros written over erased flash only clear bits, so this is no violation.
    Overwrite(Dev(1), 0, std::string(0x100000, '\0'));
    erase_info_user range{c.start, c.length};
    Answer a = Send(Dev(1), kMemErase, &range);
    EXPECT_EQ(a.err, c.err);
    std::string part = testkit::ReadFile(Dev(1));
    size_t erased = static_cast<size_t>(std::count(part.begin(), part.end(), '\xFF'));
    // For second_block, 0x20000..0x3FFFF become 0xFF, so the count is 0x20000, equal to length.
    EXPECT_EQ(erased, c.err ? 0u : c.length);
    if (!c.err) {
        EXPECT_EQ(part.substr(c.start, c.length), std::string(c.length, '\xFF'));
    }
}

// past_the_end ends at 0xE0000 + 0x40000 = 0x120000, beyond the 1 MiB partition. wrapping computes
// 0xFFFE0000 + 0x40000, which wraps in 32 bits to 0x20000 and would look in range, yet must be
// refused. The lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Cases, SimEraseTest,
                         ::testing::Values(EraseCase{"whole", 0, 0x100000, 0},
                                           EraseCase{"second_block", kBlock, kBlock, 0},
                                           EraseCase{"unaligned_start", 0x1000, kBlock, EINVAL},
                                           EraseCase{"unaligned_length", 0, kBlock + 1, EINVAL},
                                           EraseCase{"empty", 0, 0, EINVAL},
                                           EraseCase{"past_the_end", 0xE0000, 2 * kBlock, EINVAL},
                                           EraseCase{"start_at_the_end", 0x100000, kBlock, EINVAL},
                                           EraseCase{"wrapping", 0xFFFE0000u, 2 * kBlock, EINVAL}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SimTest, NorProgrammingOnlyClearsBits)
{
    // Writing 0x0F and 0xF0 over erased 0xFF only clears bits. Sync takes this write in, so the
    // next one is judged against these bytes rather than against erased flash.
    Overwrite(Dev(1), 0x10, "\x0F\xF0");
    sim.Sync();
    EXPECT_TRUE(sim.Violations().empty());
    // 0x0F -> 0x3C sets two bits that are already programmed to zero.
    Overwrite(Dev(1), 0x10, std::string("\x3C\x00", 2));
    // NOR keeps the AND of old and new bits: 0x0F & 0x3C = 0x0C and 0xF0 & 0x00 = 0x00. The image
    // address is mtd1's start 0x40000 plus 0x10, and the partition file is rewritten to match.
    auto v = sim.Violations();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0], "0->1 programming without erase at mtd1+0x00000010");
    EXPECT_EQ(sim.Image(0x40010, 2), std::string("\x0C\x00", 2)); // what NOR really holds
    EXPECT_EQ(testkit::ReadFile(Dev(1)).substr(0x10, 2), std::string("\x0C\x00", 2));

    // After an erase the block takes any bytes once, and a second pass is held to the rule again.
    sim.ClearViolations();
    // After block 0 is erased, 0x3C goes in over 0xFF. The following 0x3D sets bit 0 again, so it
    // is flagged, and 0x3C & 0x3D leaves 0x3C.
    erase_info_user range{0, kBlock};
    ASSERT_EQ(Send(Dev(1), kMemErase, &range).result, 0);
    Overwrite(Dev(1), 0x10, "\x3C");
    EXPECT_TRUE(sim.Violations().empty());
    Overwrite(Dev(1), 0x10, "\x3D");
    EXPECT_EQ(sim.Violations(),
              (std::vector<std::string>{"0->1 programming without erase at mtd1+0x00000010"}));
    EXPECT_EQ(sim.Image(0x40010, 1), "\x3C");
}

// An erase is taken in lazily: what a later write leaves alone must still read as erased.
TEST_F(SimTest, AWriteAfterAnEraseLeavesTheRestOfTheBlockErased)
{
    // Both blocks are filled with 'D' and taken in before the erase, so the second block shows
    // that the erase stayed within the first.
    Overwrite(Dev(1), 0, std::string(2 * kBlock, 'D'));
    sim.Sync();
    erase_info_user first{0, kBlock};
    ASSERT_EQ(Send(Dev(1), kMemErase, &first).result, 0);
    Overwrite(Dev(1), 0x1010, "x");
    // Expected result: block 0 is all 0xFF except 'x' at 0x1010, and block 1 is still 'D', both in
    // the image and in the file.
    std::string expected(kBlock, '\xFF');
    expected[0x1010] = 'x';
    expected += std::string(kBlock, 'D');
    EXPECT_EQ(sim.Image(0x40000, 2 * kBlock), expected);
    EXPECT_EQ(testkit::ReadFile(Dev(1)).substr(0, 2 * kBlock), expected);
    EXPECT_TRUE(sim.Violations().empty());
}

TEST_F(SimTest, WritePastThePartitionEndIsAViolation)
{
    // mtd3 is 0x40000 bytes, and the write starts two bytes before its end, so "cd" would grow the
    // file. The file is cut back to its size and keeps "ab", and the overflow never reaches the
    // flash at 0x300000.
    Overwrite(Dev(3), 0x40000 - 2, "abcd");
    EXPECT_EQ(sim.Violations(), (std::vector<std::string>{"wrote past end of mtd3"}));
    std::string part = testkit::ReadFile(Dev(3));
    EXPECT_EQ(part.size(), 0x40000u);
    EXPECT_EQ(part.substr(0x40000 - 2), "ab");
    EXPECT_EQ(sim.Image(0x300000, 2), std::string(2, '\xFF')); // mtd4 untouched
}

TEST_F(SimTest, DdIntoAPartitionLandsInTheFlashAndKeepsTheTail)
{
    // 3 * 16384 + 100 = 49252 bytes: three full dd blocks and a short one.
    std::string image = dir.file("image.bin");
    testkit::WriteFile(image, std::string(3 * 16384 + 100, 'K'));
    // Without conv=notrunc dd truncates the regular file, which a device never is.
    std::string cmd = "dd if='" + image + "' of='" + Dev(1) + "' bs=16384 status=none";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The data lands at mtd1's start 0x40000, and the bytes just after it stay erased. The file is
    // back at its full 1 MiB despite dd's truncation.
    EXPECT_EQ(sim.Image(0x40000, 3 * 16384 + 100), std::string(3 * 16384 + 100, 'K'));
    EXPECT_EQ(sim.Image(0x40000 + 3 * 16384 + 100, 4), std::string(4, '\xFF'));
    EXPECT_EQ(testkit::ReadFile(Dev(1)).size(), 0x100000u);
    // Writing onto erased flash only clears bits, so nothing is flagged.
    EXPECT_TRUE(sim.Violations().empty());
}

TEST_F(SimTest, LocksFollowPhysicalBlocksAcrossAResize)
{
    // Locking all of mtd1 locks image 0x40000..0x13FFFF, its eight blocks, and nothing beyond.
    erase_info_user whole{0, 0x100000};
    ASSERT_EQ(Send(Dev(1), kMemLock, &whole).result, 0);
    EXPECT_TRUE(sim.Locked(0x40000));
    EXPECT_TRUE(sim.Locked(0x13FFFF));
    EXPECT_FALSE(sim.Locked(0x140000));
    // A write to a locked block is flagged and undone both in the image and in the partition file.
    Overwrite(Dev(1), 0x10, "x");
    EXPECT_EQ(sim.Violations(),
              (std::vector<std::string>{"write to locked block at mtd1+0x00000010"}));
    EXPECT_EQ(sim.Image(0x40010, 1), "\xFF");
    EXPECT_EQ(testkit::ReadFile(Dev(1)).substr(0x10, 1), "\xFF");
    sim.ClearViolations();
    // mtd2 grows down over mtd1's last block, which stays locked.
    MTD_PARTITION_RANGE grown{0x120000, 0x1A0000};
    // MTD_PARTITION_RANGE holds start then size, so mtd2 becomes 0x120000..0x2BFFFF and its block
    // 0 is mtd1's last block.
    ASSERT_EQ(Send(Dev(2), kSetPartRange, &grown).result, 0);
    erase_info_user first{0, kBlock};
    // The lock stays with the physical block at 0x120000, so the erase fails with EIO and the
    // write is refused.
    EXPECT_EQ(Send(Dev(2), kMemErase, &first).err, EIO);
    Overwrite(Dev(2), 0, std::string("\0", 1));
    EXPECT_EQ(sim.Violations(),
              (std::vector<std::string>{"write to locked block at mtd2+0x00000000"}));
    EXPECT_EQ(sim.Image(0x120000, 1), "\xFF");
    erase_info_user unlock{0, kBlock};
    // Unlocking mtd2's block 0 clears only image 0x120000. mtd1's block at 0x100000 stays locked,
    // and the erase now goes through.
    ASSERT_EQ(Send(Dev(2), kMemUnlock, &unlock).result, 0);
    EXPECT_FALSE(sim.Locked(0x120000));
    EXPECT_TRUE(sim.Locked(0x100000));
    EXPECT_EQ(Send(Dev(2), kMemErase, &first).result, 0);
}

TEST_F(SimTest, OverlappingPartitionsThatWriteDifferentDataAreAViolation)
{
    MTD_PARTITION_RANGE grown{0x120000, 0x1A0000}; // mtd2 now overlaps mtd1's last block
    std::string mtd1 = Dev(1), mtd2 = Dev(2);      // (the inspectors sync, so not between writes)
    ASSERT_EQ(Send(mtd2, kSetPartRange, &grown).result, 0);
    // mtd1 offset 0xE0000 and mtd2 offset 0 are both image 0x120000. The two writes are taken in
    // together, and the violation names the image address.
    Overwrite(mtd1, 0xE0000, "A");
    Overwrite(mtd2, 0, "B");
    EXPECT_EQ(sim.Violations(),
              (std::vector<std::string>{"mtd1 and mtd2 wrote different data at 0x00120000"}));
    sim.ClearViolations();
    Overwrite(mtd1, 0xE0001, "C"); // the same byte through both windows is fine
    Overwrite(mtd2, 1, "C");
    EXPECT_TRUE(sim.Violations().empty());
    EXPECT_EQ(testkit::ReadFile(mtd2).substr(1, 1), "C");
}

TEST_F(SimTest, AResizeIsSeenAtOnce)
{
    // WriteRaw puts bytes straight into the flash image without a request, so the log's first
    // entry is the resize.
    sim.WriteRaw(0x140000, "ramdisk");
    int fd = ::open(Dev(2).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    MTD_PARTITION_RANGE range{0x100000, 0x1C0000};
    // The same descriptor serves the resize and every step after it.
    ASSERT_EQ(QELTPlatformIoctl(fd, Dev(2).c_str(), kSetPartRange, &range), 0);
    mtd_info_user info{};
    ASSERT_EQ(QELTPlatformIoctl(fd, Dev(2).c_str(), kMemGetInfo, &info), 0);
    EXPECT_EQ(info.size, 0x1C0000u);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0); // the descriptor held across the resize sees it too
    EXPECT_EQ(st.st_size, 0x1C0000);
    char buf[7];
    // Offset 0x40000 in the moved mtd2, which now starts at 0x100000, is image 0x140000, where the
    // bytes were put.
    ASSERT_EQ(::pread(fd, buf, 7, 0x40000), 7);
    EXPECT_EQ(std::string(buf, 7), "ramdisk");
    ::close(fd);
    EXPECT_EQ(sim.Partition(2).start, 0x100000u);
    EXPECT_EQ(sim.Log().front(), "PARTRANGE " + Dev(2) + " 0x00100000+0x001C0000 -> 0");
}

TEST_F(SimTest, ResizeRefusesEmptyOrOutsideRangesAndUnalignedOnlyWhenStrict)
{
    // empty has size 0 and outside is refused as well. unaligned starts at 0x41000, inside a
    // block, and is accepted unless strict resizing is on.
    MTD_PARTITION_RANGE empty{0, 0}, outside{0x300000, 0x60000}, unaligned{0x41000, 0x1000};
    EXPECT_EQ(Send(Dev(1), kSetPartRange, &empty).err, EINVAL);
    EXPECT_EQ(Send(Dev(1), kSetPartRange, &outside).err, EINVAL);
    EXPECT_EQ(Send(Dev(1), kSetPartRange, &unaligned).result, 0);
    sim.SetStrictResize(true);
    EXPECT_EQ(Send(Dev(1), kSetPartRange, &unaligned).err, EINVAL);
    // An erase on a partition that no longer starts on a block boundary is refused.
    sim.SetStrictResize(false);
    erase_info_user first{0, kBlock};
    // With mtd1 moved to 0x41000, its offset 0 is image 0x41000, which is not a block boundary, so
    // erasing its first block gives EINVAL.
    MTD_PARTITION_RANGE shifted{0x41000, 0x40000};
    ASSERT_EQ(Send(Dev(1), kSetPartRange, &shifted).result, 0);
    EXPECT_EQ(Send(Dev(1), kMemErase, &first).err, EINVAL);
}

TEST_F(SimTest, FisEntryRequestRewritesThatEntry)
{
    // The stored record keeps its own spelling "zImage", while the log shows the name as sent.
    FIS_ENTRY_UPDATE entry{};
    std::strcpy(entry.name, "ZIMAGE"); // names match regardless of case
    entry.flash_base = 0x40000;
    entry.size = 0x120000;
    entry.data_length = 0x11F000;
    ASSERT_EQ(Send(Dev(5), kSetFisEntry, &entry).result, 0);
    // The second 256-byte record of mtd5 is the zImage entry, read back through fis_image_desc.
    std::string rec = testkit::ReadFile(Dev(5)).substr(256, 256);
    fis_image_desc desc;
    std::memcpy(&desc, rec.data(), sizeof desc);
    EXPECT_STREQ(desc.name, "zImage");
    EXPECT_EQ(desc.flash_base, 0x40000u);
    EXPECT_EQ(desc.size, 0x120000u);
    EXPECT_EQ(desc.data_length, 0x11F000u);
    EXPECT_EQ(sim.Log().back(), "FISENTRY " + Dev(5) +
                                    " name=\"ZIMAGE\" flash_base=0x00040000 size=0x00120000"
                                    " data_length=0x0011F000 -> 0");

    // An unknown name gives ENOENT, and a name filling the whole array with no terminating zero
    // gives EINVAL. Neither is recorded as a violation.
    std::strcpy(entry.name, "missing");
    EXPECT_EQ(Send(Dev(5), kSetFisEntry, &entry).err, ENOENT);
    std::memset(entry.name, 'x', sizeof entry.name);
    EXPECT_EQ(Send(Dev(5), kSetFisEntry, &entry).err, EINVAL);
    EXPECT_TRUE(sim.Violations().empty());
}

TEST_F(SimTest, FailsTheNthMatchingRequestWithTheChosenErrno)
{
    // FailRequest(name, device, n, errno) fails the nth matching request. Requests to other
    // devices are not counted, and only the nth fails, so the third mtd1 erase succeeds.
    sim.FailRequest("MEMERASE", Dev(1), 2, EIO);
    erase_info_user block{0, kBlock};
    EXPECT_EQ(Send(Dev(2), kMemErase, &block).result, 0); // another device: not counted
    EXPECT_EQ(Send(Dev(1), kMemErase, &block).result, 0);
    EXPECT_EQ(Send(Dev(1), kMemErase, &block).err, EIO);
    EXPECT_EQ(Send(Dev(1), kMemErase, &block).result, 0);
    // Log entry 0 is mtd2's erase and entry 1 the first mtd1 erase, so entry 2 is the failed one,
    // marked as injected.
    EXPECT_EQ(sim.Log()[2], "MEMERASE " + Dev(1) + " 0x00000000+0x00020000 -> -1 EIO (injected)");

    // "*" matches every device. With n = 0, both following requests fail, on mtd0 and on mtd3.
    sim.FailRequest("MEMGETINFO", "*", 0, ENODEV);
    mtd_info_user info{};
    EXPECT_EQ(Send(Dev(0), kMemGetInfo, &info).err, ENODEV);
    EXPECT_EQ(Send(Dev(3), kMemGetInfo, &info).err, ENODEV);
}

TEST_F(SimTest, KillsTheProcessAtTheNthMatchingRequestBeforeServingIt)
{
    // The requests run in a child so the test process survives the kill. The parent snapshots the
    // image first to compare against.
    sim.KillAtRequest("MEMERASE", Dev(1), 2);
    const std::string before = sim.Image();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        erase_info_user block{0, kBlock};
        Send(Dev(1), kMemErase, &block);
        block.start = kBlock;
        Send(Dev(1), kMemErase, &block);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // On failure, status is printed to show how the child ended.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(sim.Log(), (std::vector<std::string>{
                             "MEMERASE " + Dev(1) + " 0x00000000+0x00020000 -> 0",
                             "MEMERASE " + Dev(1) + " 0x00020000+0x00020000 -> killed (injected)",
                         }));
    // The killed request was logged but never served, so the second block is as it was.
    EXPECT_TRUE(sim.Image(0x40000 + kBlock, kBlock) == before.substr(0x40000 + kBlock, kBlock));
}

// A backup "mtd_<name>" in a followed directory must be on the medium when its partition is
// erased: only a sync that covered it as it is now counts.
TEST_F(SimTest, AnEraseWhoseBackupChangedSinceTheLastSyncIsAViolation)
{
    // Backups are only followed inside directories passed to WatchDurable. The violation text ties
    // mtd1 to its backup mtd_zImage.
    const std::string backups = dir.file("b@ckup");
    ASSERT_EQ(::mkdir(backups.c_str(), 0755), 0);
    sim.WatchDurable(backups);
    const std::string kernel = backups + "/mtd_zImage";
    testkit::WriteFile(kernel, "old kernel");
    const std::string violation = "erase of mtd1 before its backup " + kernel + " was synced";
    erase_info_user block{0, kBlock};
    // Takes the violations of one erase and clears them, so each row is judged on its own erase
    // only.
    auto eraseAndTakeViolations = [&] {
        EXPECT_EQ(Send(Dev(1), kMemErase, &block).result, 0);
        std::vector<std::string> v = sim.Violations();
        sim.ClearViolations();
        return v;
    };

    // One kind of sync: the scope passed to NoteSync, what its descriptor is opened on, and
    // whether it covers the backup.
    struct Row {
        const char *label;
        qeltsim::SyncScope scope;
        std::string fdOf; // the file or directory whose descriptor is synced
        bool covers;
    };
    const Row rows[] = {
        {"fsync of another file", qeltsim::SyncScope::File, dir.file("other"), false},
        {"syncfs of another file system", qeltsim::SyncScope::FileSystem, "/proc", false},
        {"syncfs of the backups' file system", qeltsim::SyncScope::FileSystem, backups, true},
        {"fsync of the backup itself", qeltsim::SyncScope::File, kernel, true},
        {"sync of everything", qeltsim::SyncScope::All, "", true},
    };
    // Created before the loop so that the first row can open it.
    testkit::WriteFile(dir.file("other"), "x");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        // The backup is rewritten before each sync, so only a sync made after this write can cover
        // it.
        testkit::WriteFile(kernel, std::string("written before the ") + row.label);
        // A whole-system sync has no descriptor and is noted with -1.
        int fd = row.fdOf.empty() ? -1 : ::open(row.fdOf.c_str(), O_RDONLY);
        qeltsim::NoteSync(row.scope, fd);
        if (fd >= 0)
            ::close(fd);
        EXPECT_EQ(eraseAndTakeViolations(),
                  row.covers ? std::vector<std::string>{} : std::vector<std::string>{violation});
    }
    // A write after the last covering sync leaves the backup unsynced again.
    testkit::WriteFile(kernel, "written after the last sync");
    EXPECT_EQ(eraseAndTakeViolations(), std::vector<std::string>{violation});
    ::unlink(kernel.c_str()); // no backup at all (a group update): nothing to hold
    EXPECT_EQ(eraseAndTakeViolations(), std::vector<std::string>{});

    // Each sync and syncfs in order, with what every followed file held.
    std::vector<std::map<std::string, qeltsim::Sim::SyncedFile>> syncs = sim.Syncs();
    // Five rows give three entries, because the two fsyncs are absent. syncs[0] is the syncfs of
    // /proc, which saw the backup but did not make it durable. syncs[1] is the syncfs of the
    // backups' file system, and syncs[2] is the full sync, holding what was written just before
    // it.
    ASSERT_EQ(syncs.size(), 3u);
    EXPECT_FALSE(syncs[0].at(kernel).durable);
    EXPECT_EQ(syncs[0].at(kernel).fingerprint,
              qeltsim::Sim::Fingerprint("written before the syncfs of another file system"));
    EXPECT_TRUE(syncs[1].at(kernel).durable);
    EXPECT_EQ(syncs[2].at(kernel).fingerprint,
              qeltsim::Sim::Fingerprint("written before the sync of everything"));
}

TEST_F(SimTest, RefusesWhatTheDeviceWouldRefuse)
{
    erase_info_user block{0, kBlock};
    // An erase through a read-only descriptor is refused with EPERM.
    EXPECT_EQ(Send(Dev(1), kMemErase, &block, O_RDONLY).err, EPERM);
    mtd_info_user info{};
    // ENOTTY comes back for an unknown request code, for a plain file that is no device, and for
    // an MSYS format sent to a NOR partition. 967 is a count the MSYS device accepts, so the
    // refusal is about the kind of device.
    EXPECT_EQ(Send(Dev(1), 0x80204D99ul, &info).err, ENOTTY);
    std::string plain = dir.file("plain");
    testkit::WriteFile(plain, "x");
    EXPECT_EQ(Send(plain, kMemGetInfo, &info).err, ENOTTY);
    EXPECT_EQ(Send(Dev(1), kMsysFormat, reinterpret_cast<void *>(uintptr_t{967})).err, ENOTTY);
    // A null argument gives EFAULT. A bad descriptor cannot go through Send, which opens its own,
    // so -1 goes straight to the seam.
    EXPECT_EQ(Send(Dev(1), kMemGetInfo, nullptr).err, EFAULT);
    EXPECT_EQ(QELTPlatformIoctl(-1, Dev(1).c_str(), kMemGetInfo, &info), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(SimTest, ARequestOnTheWrongDescriptorIsAViolation)
{
    int fd = ::open(Dev(1).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    mtd_info_user info{};
    // The descriptor belongs to mtd1 but the path names mtd2. The request is still answered, and
    // the mismatch is recorded.
    EXPECT_EQ(QELTPlatformIoctl(fd, Dev(2).c_str(), kMemGetInfo, &info), 0);
    ::close(fd);
    EXPECT_EQ(sim.Violations(),
              (std::vector<std::string>{"request on a descriptor that is not " + Dev(2)}));
}

TEST_F(SimTest, AChildProcessSharesThePlatform)
{
    // The child's request goes into the same state file, so the parent's log shows it.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        erase_info_user block{0, kBlock};
        _exit(Send(Dev(0), kMemErase, &block).result == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Status 0 means the child exited normally after its erase succeeded.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(sim.Log(),
              (std::vector<std::string>{"MEMERASE " + Dev(0) + " 0x00000000+0x00020000 -> 0"}));
}

TEST_F(SimTest, AProcessKilledWhileSavingLeavesTheEarlierState)
{
    // The log sits between the layout and the violations in the saved state, so clearing it
    // changes the middle of the state and shrinks it.
    Overwrite(Dev(3), 0x40000 - 2, "abcd");
    // Three logged requests and the violation above give a non-empty log and violation list to
    // compare against afterwards.
    mtd_info_user info{};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Send(Dev(1), kMemGetInfo, &info, O_RDONLY).result, 0);
    std::vector<std::string> log = sim.Log(), violations = sim.Violations();
    ASSERT_EQ(violations.size(), 1u);

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Any write past the first byte of a file kills the process, as a crash mid-save would.
        rlimit noCore{0, 0}, oneByte{1, 1};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::setrlimit(RLIMIT_FSIZE, &oneByte);
        // Under the one-byte RLIMIT_FSIZE, the save that ClearLog makes raises SIGXFSZ, whose
        // default action ends the process. The zero core limit keeps it from dumping core.
        sim.ClearLog();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child must have died by a signal rather than reached _exit.
    EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
    // The state read back is still the one from before the child's save.
    EXPECT_EQ(sim.Violations(), violations);
    EXPECT_EQ(sim.Log(), log);
    EXPECT_EQ(testkit::ReadFile(Dev(5)).substr(256, 6), "zImage"); // the image is whole too
}

// Ways of changing a partition file that keep its size and hide from a look at its clock.
struct QuietWrite {
    // name labels the case, and write applies bytes at offset in the file at path.
    const char *name;
    void (*write)(const std::string &path, uint32_t offset, const std::string &bytes);
};
void PrintTo(const QuietWrite &c, std::ostream *os)
{
    *os << c.name;
}

// Changes the bytes in place and then sets the access and modification times back to their earlier
// values.
void TimeSetBack(const std::string &path, uint32_t offset, const std::string &bytes)
{
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    Overwrite(path, offset, bytes);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Writes a changed copy to path + ".new", gives it the old times and renames it over the partition
// file. The result is a new inode with the old size and times.
void ReplacedWithTheSameTime(const std::string &path, uint32_t offset, const std::string &bytes)
{
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    std::string content = testkit::ReadFile(path);
    content.replace(offset, bytes.size(), bytes);
    std::string temp = path + ".new";
    testkit::WriteFile(temp, content);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, temp.c_str(), times, 0), 0);
    ASSERT_EQ(::rename(temp.c_str(), path.c_str()), 0);
}

class SimQuietWriteTest : public SimTest, public ::testing::WithParamInterface<QuietWrite> {};

// The simulator reads a partition file only when it looks changed: no write may look unchanged,
// also one right after a request, within the same tick of the clock.
TEST_P(SimQuietWriteTest, IsSeenByTheNextRequest)
{
    // Image address of mtd1's offset 0, so offsets in the file map onto the image.
    uint32_t start = sim.Partition(1).start;
    mtd_info_user info{};
    for (uint32_t i = 0; i < 8; ++i) {
        // The request before each write makes the simulator look at the file just before it
        // changes. The one after must see the change, even though size and times may look the
        // same.
        ASSERT_EQ(Send(Dev(1), kMemGetInfo, &info, O_RDONLY).result, 0);
        // "W0" to "W7" go to offsets 0, 0x1000, ..., 0x7000, all onto erased flash, so nothing is
        // flagged.
        std::string bytes = {'W', static_cast<char>('0' + i)};
        GetParam().write(Dev(1), i * 0x1000, bytes);
        ASSERT_EQ(Send(Dev(1), kMemGetInfo, &info, O_RDONLY).result, 0);
        EXPECT_EQ(sim.Image(start + i * 0x1000, 2), bytes) << "write " << i;
    }
    EXPECT_TRUE(sim.Violations().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimQuietWriteTest,
    ::testing::Values(QuietWrite{"plain", Overwrite}, QuietWrite{"time_set_back", TimeSetBack},
                      QuietWrite{"replaced_with_the_same_time", ReplacedWithTheSameTime}));

// A request that cannot save its state changes nothing: neither the flash nor the partition
// file it had already rewritten.
TEST_F(SimTest, ARequestThatCannotSaveLeavesFlashAndFilesAsTheyWere)
{
    // mtd1's first block is filled with 'D' and taken in: this is the state the failed request
    // must leave.
    std::string data(kBlock, 'D');
    Overwrite(Dev(1), 0, data);
    sim.Sync();
    std::vector<std::string> log = sim.Log();
    std::string dev = Dev(1);
    // A directory in the way of StatePath() + ".new" makes the next request's save fail.
    std::string stuck = sim.StatePath() + ".new";
    ASSERT_EQ(::mkdir(stuck.c_str(), 0700), 0);

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // No core dump for the child, which is expected to die by a signal when its save fails.
        rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        erase_info_user range{0, kBlock};
        Send(dev, kMemErase, &range);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
    // The directory is removed before the parent looks at the state.
    ASSERT_EQ(::rmdir(stuck.c_str()), 0);

    // Neither the file the erase rewrote, nor the image, nor the log changed.
    EXPECT_EQ(testkit::ReadFile(Dev(1)).substr(0, kBlock), data);
    EXPECT_EQ(sim.Image(sim.Partition(1).start, kBlock), data);
    EXPECT_EQ(sim.Log(), log);
    EXPECT_TRUE(sim.Violations().empty());
}

// A process that dies in the middle of a request, after the flash and a partition file changed
// but before its state was saved: the next session rolls both back.
TEST_F(SimTest, AProcessThatDiesMidRequestIsRolledBackByTheNextSession)
{
    std::string data(kBlock, 'D');
    Overwrite(Dev(1), kBlock, data);
    sim.Sync();
    // Image address of mtd1's second block, the block the child changes.
    uint32_t at = sim.Partition(1).start + kBlock;
    std::string dev = Dev(1);

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child works on the state directly, as a request would. It erases the block in the
        // image, programs "new" and writes the image back into the partition files, using the
        // layout from before.
        qeltsim::Session session(sim.StatePath());
        qeltsim::State &s = session.state();
        std::vector<qeltsim::Part> before = s.parts;
        s.image.Fill(at, kBlock, 0xFF);
        s.image.Store(at, reinterpret_cast<const uint8_t *>("new"), 3);
        qeltsim::WriteBack(s, before);
        // _exit skips the Session's destructor. The child only reports whether the file already
        // shows "new" followed by erased bytes.
        _exit(testkit::ReadFile(dev).substr(kBlock, 4) == "new\xFF" ? 0 : 1); // no save
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Exit status 0 proves the file had been rewritten, so the rollback checked below really
    // happened.
    ASSERT_EQ(status, 0) << "the child did not get as far as the partition file";

    // The next session, opened by these inspectors, restores both the image and the file to the
    // 'D' block.
    EXPECT_EQ(sim.Image(at, kBlock), data);
    EXPECT_EQ(testkit::ReadFile(Dev(1)).substr(kBlock, kBlock), data);
    EXPECT_TRUE(sim.Violations().empty());
}

TEST(SimSharing, ProcessesThatRequestAtOnceLoseNoRequest)
{
    testkit::TempDir dir;
    qeltsim::Sim sim(dir.file("sim.state"));
    // A 0x8000-byte flash with 0x1000-byte blocks and two 0x4000-byte partitions, a and b, reached
    // as DevicePath(0) and DevicePath(1).
    sim.SetupNor(dir.file("dev"), 0x8000, 0x1000, {{"a", 0, 0x4000}, {"b", 0x4000, 0x4000}});
    constexpr int kEach = 30;
    pid_t pids[2];
    for (int k = 0; k < 2; ++k) {
        // Two children each send 30 requests at the same time through the one state file.
        pids[k] = ::fork();
        ASSERT_GE(pids[k], 0);
        if (pids[k] == 0) {
            std::string dev = sim.DevicePath(k);
            mtd_info_user info{};
            for (int i = 0; i < kEach; ++i)
                if (Send(dev, kMemGetInfo, &info, O_RDONLY).result != 0)
                    _exit(1);
            _exit(0);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_EQ(status, 0);
    }
    std::vector<std::string> log = sim.Log();
    // Each device's entry must appear exactly 30 times, so no request was lost while both children
    // saved the state.
    for (int k = 0; k < 2; ++k)
        EXPECT_EQ(std::count(log.begin(), log.end(), "MEMGETINFO " + sim.DevicePath(k) + " -> 0"),
                  kEach);
}

TEST(SimMsys, FormatPartitionAndTable)
{
    testkit::TempDir dir;
    qeltsim::Sim sim(dir.file("sim.state"));
    // Eight partitions of 100 units each before formatting. A unit is 16384 bytes, as the sizes
    // below show.
    sim.SetupMsys(dir.file("dev"), {100, 100, 100, 100, 100, 100, 100, 100});
    std::string mtd0 = sim.DevicePath(0);

    // 966 is refused and 967 accepted. The count is passed as the pointer value itself, not
    // through memory. After formatting, mtd0 spans all 967 units and mtd7 is empty.
    EXPECT_EQ(Send(mtd0, kMsysFormat, reinterpret_cast<void *>(uintptr_t{966})).err, EINVAL);
    ASSERT_EQ(Send(mtd0, kMsysFormat, reinterpret_cast<void *>(uintptr_t{967})).result, 0);
    EXPECT_EQ(testkit::ReadFile(mtd0).size(), 967u * 16384);
    EXPECT_EQ(testkit::ReadFile(sim.DevicePath(7)).size(), 0u);

    // Units per partition: 8 + 200 + 300 + 1 + 1 + 1 + 1 + 455 = 967, the whole device, so mtd1
    // starts after mtd0's 8 units.
    uint32_t units[8] = {8, 200, 300, 1, 1, 1, 1, 455};
    ASSERT_EQ(Send(mtd0, kMsysPartition, units).result, 0);
    EXPECT_EQ(sim.Partition(1).start, 8u * 16384);
    EXPECT_EQ(testkit::ReadFile(sim.DevicePath(7)).size(), 455u * 16384);

    // The second engine rewrites with dd and never erases: no NOR rule here. What was written
    // last is the data length the table reports.
    testkit::WriteFile(sim.DevicePath(1), "abc");
    testkit::WriteFile(sim.DevicePath(1), std::string(100, 'x'));
    // The table holds a size and a data length for each partition. table[0] is mtd0's size,
    // table[2] and table[3] are mtd1's size and the 100 bytes written last, and table[14] is
    // mtd7's size.
    uint32_t table[16] = {};
    ASSERT_EQ(Send(mtd0, kMsysTable, table, O_RDONLY).result, 0);
    EXPECT_EQ(table[0], 8u * 16384);
    EXPECT_EQ(table[2], 200u * 16384);
    EXPECT_EQ(table[3], 100u);
    EXPECT_EQ(table[14], 455u * 16384);
    // The 100 'x' cover the earlier "abc" even though that sets bits, and the byte after them is
    // still erased.
    EXPECT_EQ(sim.Image(8 * 16384, 101), std::string(100, 'x') + "\xFF");
    EXPECT_TRUE(sim.Violations().empty());

    // A zero-unit partition is refused, and so is a 968-unit layout, one unit more than the device
    // has. The table is answered only on mtd0.
    uint32_t zero[8] = {8, 0, 300, 1, 1, 1, 1, 455};
    uint32_t tooMany[8] = {8, 200, 300, 1, 1, 1, 1, 456};
    EXPECT_EQ(Send(mtd0, kMsysPartition, zero).err, EINVAL);
    EXPECT_EQ(Send(mtd0, kMsysPartition, tooMany).err, EINVAL);
    EXPECT_EQ(Send(sim.DevicePath(1), kMsysTable, table).err, ENOTTY);
}

TEST(SimBios, LogsRecordsAndAnswersAsConfigured)
{
    testkit::TempDir dir;
    qeltsim::Sim sim(dir.file("sim.state"));
    sim.SetupBios(dir.file("dev"));
    std::string bios = sim.BiosPath();

    uint8_t schedule[308] = {};
    schedule[0] = 2; // nTime
    schedule[4] = 1; // bEnable
    // Bytes 8 to 10 hold 15, 19 and 0x40 and are logged as "19:15 0x40": byte 9, a colon, then
    // byte 8. Bytes 11 to 13 give "03:00 0x7F" the same way.
    schedule[8] = 15, schedule[9] = 19, schedule[10] = 0x40;
    schedule[11] = 0, schedule[12] = 3, schedule[13] = 0x7F;
    uint8_t before[308];
    std::memcpy(before, schedule, sizeof before);
    EXPECT_EQ(Send(bios, kBiosSchedule, schedule).result, 0);
    // The request leaves the caller's buffer unchanged.
    EXPECT_EQ(std::memcmp(before, schedule, sizeof before), 0);

    uint8_t command[136] = {};
    // Bytes 0 and 1 are logged as the 16-bit value 0x5701, byte 4 as the count 3, and "abc" from
    // byte 8 on.
    command[0] = 0x01, command[1] = 0x57, command[4] = 3;
    std::memcpy(command + 8, "abc", 3);
    // From now on, SetResult makes each BIOSHWCMD return -1 EIO, logged without the injected mark.
    // The later command therefore fails the same way.
    sim.SetResult("BIOSHWCMD", -EIO);
    EXPECT_EQ(Send(bios, kBiosHwCommand, command).err, EIO);

    // 5, 59 and 23 come back as 0x05, 0x3B and 0x17, and the other four bytes are zeroed over the
    // 0xEE fill.
    sim.SetBiosClock(5, 59, 23);
    uint8_t clock[7];
    std::memset(clock, 0xEE, sizeof clock);
    EXPECT_EQ(Send(bios, kBiosClock, clock).result, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(clock), 7),
              std::string("\x05\x3B\x17\0\0\0\0", 7));

    EXPECT_EQ(sim.Log(), (std::vector<std::string>{
                             "BIOSSCHEDULE " + bios + " 2 1 19:15 0x40 03:00 0x7F -> 0",
                             "BIOSHWCMD " + bios + " 0x5701 3 \"abc\" -> -1 EIO",
                             "BIOSCLOCK " + bios + " -> 0",
                         }));
    // Whole records, also the one the driver refused, and the bytes the log does not show.
    command[20] = 'z';
    EXPECT_EQ(Send(bios, kBiosHwCommand, command).err, EIO);
    // Received keeps each request's whole buffer, the refused one included, but keeps nothing for
    // BIOSCLOCK. ClearLog clears these records along with the log.
    EXPECT_EQ(sim.Received("BIOSSCHEDULE"),
              std::vector<std::string>{std::string(reinterpret_cast<char *>(before), 308)});
    std::string sent(reinterpret_cast<char *>(command), 136);
    std::vector<std::string> commands = sim.Received("BIOSHWCMD");
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0], std::string(sent).replace(20, 1, 1, '\0'));
    EXPECT_EQ(commands[1], sent);
    EXPECT_TRUE(sim.Received("BIOSCLOCK").empty());
    sim.ClearLog();
    EXPECT_TRUE(sim.Received("BIOSSCHEDULE").empty());
    ::unlink(bios.c_str());
    EXPECT_EQ(::open(bios.c_str(), O_RDWR), -1); // the driver is gone: opening fails
}

TEST(SimDriverBuffer, ReserveReleaseAndInjectedFailure)
{
    testkit::TempDir dir;
    qeltsim::Sim sim(dir.file("sim.state"));
    sim.SetupBios(dir.file("dev"));
    // 1 reserves the driver buffer and 0 releases it.
    EXPECT_EQ(QELTPlatformDriverBuffer(1), 0);
    EXPECT_TRUE(sim.DriverBufferReserved());
    // Counting starts when the failure is set: the reserve above does not count, so the very next
    // request fails and the reservation stays.
    sim.FailRequest("DRIVERBUFFER", "*", 1, EBUSY);
    EXPECT_EQ(QELTPlatformDriverBuffer(0), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(sim.DriverBufferReserved());
    EXPECT_EQ(QELTPlatformDriverBuffer(0), 0);
    EXPECT_FALSE(sim.DriverBufferReserved());
    // An argument of 2 is refused with EINVAL.
    EXPECT_EQ(QELTPlatformDriverBuffer(2), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sim.Log(), (std::vector<std::string>{
                             "DRIVERBUFFER 1 -> 0", "DRIVERBUFFER 0 -> -1 EBUSY (injected)",
                             "DRIVERBUFFER 0 -> 0", "DRIVERBUFFER 2 -> -1 EINVAL"}));
}

TEST(SimUnbound, RequestsFailWithoutASimulatedPlatform)
{
    ::unsetenv("QELT_SIM_STATE");
    // With QELT_SIM_STATE unset there is no simulated platform. A request then fails with ENOTTY
    // and the driver buffer with ENOSYS.
    EXPECT_EQ(QELTPlatformIoctl(0, "/dev/mtd0", kMemGetInfo, nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(QELTPlatformDriverBuffer(1), -1);
    EXPECT_EQ(errno, ENOSYS);
}

} // namespace
