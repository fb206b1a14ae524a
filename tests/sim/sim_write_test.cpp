// The simulator's write path, as a program linked with its write hook writes: the bytes land in
// the flash at the moment of the write, and the partition file at once reads what the flash
// holds, before any request.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mtd/mtd-user.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "child.hpp"
#include "qelt.h"
#include "qeltsim.hpp"
#include "testkit.hpp"

namespace {

constexpr unsigned long kMemErase = 0x40084D02ul;
constexpr unsigned long kMemLock = 0x40084D05ul;
constexpr unsigned long kSetFisEntry = 0x401C4D17ul;
constexpr uint32_t kBlock = 0x20000;
constexpr uint32_t kMtd1 = 0x40000; // where partition 1 starts on the flash

// Writes through the write path at offset of a file open for writing, as the updater's copy
// does, which leaves this process a view of the platform; the file position must end after the
// bytes.
void WriteThroughHook(const std::string &path, off_t offset, const std::string &bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::lseek(fd, offset, SEEK_SET), offset);
    EXPECT_EQ(qeltsim::ProgramWrite(fd, bytes.data(), bytes.size(), ::write),
              static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), offset + static_cast<off_t>(bytes.size()));
    ::close(fd);
}

class SimWriteTest : public ::testing::Test {
  protected:
    SimWriteTest() : sim(dir.file("sim.state"))
    {
        sim.SetupDefaultNor(dir.file("dev"));
        for (size_t k = 0; k < 6; ++k)
            devs.push_back(sim.DevicePath(k));
    }
    // Without asking the simulator, which would take in the files first.
    const std::string &Dev(size_t k) const { return devs.at(k); }

    void Write(const std::string &path, off_t offset, const std::string &bytes)
    {
        WriteThroughHook(path, offset, bytes);
    }

    void Erase(size_t k, uint32_t start, uint32_t length)
    {
        int fd = ::open(Dev(k).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        erase_info_user range{start, length};
        EXPECT_EQ(QELTPlatformIoctl(fd, Dev(k).c_str(), kMemErase, &range), 0);
        ::close(fd);
    }

    // Partition k's file as a plain read sees it now, no request between.
    std::string FileBytes(size_t k, size_t offset, size_t length)
    {
        return testkit::ReadFile(Dev(k)).substr(offset, length);
    }

    testkit::TempDir dir;
    qeltsim::Sim sim;
    std::vector<std::string> devs;
};

// One request to partition k through the seam, as the flash engine sends it.
void Request(qeltsim::Sim &s, size_t k, unsigned long request, void *arg)
{
    const std::string dev = s.DevicePath(k);
    int fd = ::open(dev.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << dev;
    EXPECT_EQ(QELTPlatformIoctl(fd, dev.c_str(), request, arg), 0) << dev;
    ::close(fd);
}

// A write into a partition file that passes no write path, as dd in another process makes it.
void WritePlain(const std::string &dev, off_t offset, const std::string &bytes)
{
    int fd = ::open(dev.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << dev;
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

struct WriteCase {
    const char *name;
    std::function<void(qeltsim::Sim &)> scene;
    std::string bytes;     // written at mtd1+at
    std::string reads;     // what mtd1+at reads at once, and the flash holds
    std::string violation; // "" for none
    uint32_t at = 0x10;
};

void LockTwoBlocks(qeltsim::Sim &s)
{
    erase_info_user range{0, 2 * kBlock};
    Request(s, 1, kMemLock, &range);
}

void PrintTo(const WriteCase &c, std::ostream *os)
{
    *os << c.name;
}

// A plain write of another process far inside the range of a long write, past what one look at
// the file takes in: the long write programs over it all the same.
WriteCase DeepPlainWrite()
{
    const std::string bytes(0x8000, '\x3C');
    std::string reads = bytes;
    reads[0x6000] = '\x0C';
    reads[0x6001] = '\x30';
    return {"a_plain_write_deep_inside_a_long_write",
            [](qeltsim::Sim &s) {
                const std::string dev = s.DevicePath(1);
                WriteThroughHook(dev, 0x20000, "x");
                WritePlain(dev, 0x6010, "\x0F\xF0");
            },
            bytes, reads, "0->1 programming without erase at mtd1+0x00006010"};
}

class SimWriteCaseTest : public SimWriteTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(SimWriteCaseTest, ReadsWhatTheFlashHoldsAtOnce)
{
    const WriteCase &c = GetParam();
    if (c.scene)
        c.scene(sim);
    Write(Dev(1), c.at, c.bytes);
    EXPECT_EQ(FileBytes(1, c.at, c.reads.size()), c.reads);
    EXPECT_EQ(sim.Image(kMtd1 + c.at, c.reads.size()), c.reads);
    std::vector<std::string> violations;
    if (!c.violation.empty())
        violations.push_back(c.violation);
    EXPECT_EQ(sim.Violations(), violations);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimWriteCaseTest,
    ::testing::Values(WriteCase{"erased_flash_takes_the_bytes", {}, "abc", "abc", ""},
                      // Not erased: old AND new, and setting a bit breaks the flash's rule.
                      WriteCase{"programmed_flash_keeps_its_zero_bits",
                                [](qeltsim::Sim &s) { s.WriteRaw(kMtd1 + 0x10, "\x0F\xF0"); },
                                std::string("\x3C\x00", 2), std::string("\x0C\x00", 2),
                                "0->1 programming without erase at mtd1+0x00000010"},
                      WriteCase{"only_clearing_bits_is_no_violation",
                                [](qeltsim::Sim &s) { s.WriteRaw(kMtd1 + 0x10, "\x7F"); }, "\x3C",
                                "\x3C", ""},
                      WriteCase{"a_locked_block_ignores_the_write",
                                [](qeltsim::Sim &s) {
                                    s.WriteRaw(kMtd1 + 0x10, "old");
                                    s.SetLocked(kMtd1, kBlock, true);
                                },
                                "new", "old", "write to locked block at mtd1+0x00000010"},
                      // Worn: the stuck bits stay 1, which is the flash's fault, not the writer's.
                      WriteCase{"worn_bits_do_not_program",
                                [](qeltsim::Sim &s) { s.SetStuckBits(kMtd1, kBlock, 0x01); },
                                std::string("\x00\x02", 2), "\x01\x03", ""},
                      // Erased blocks 0 and 1 of mtd1 locked by the request: the lock holds to
                      // the range's last byte and ends there.
                      WriteCase{"the_last_byte_of_a_locked_range_ignores_the_write", LockTwoBlocks,
                                std::string(1, '\0'), "\xFF",
                                "write to locked block at mtd1+0x0003FFFF", 2 * kBlock - 1},
                      WriteCase{"a_write_across_a_locked_range_end_programs_past_it", LockTwoBlocks,
                                "ab", std::string("\xFF") + "b",
                                "write to locked block at mtd1+0x0003FFFF", 2 * kBlock - 1},
                      WriteCase{"the_block_after_a_locked_range_takes_the_write", LockTwoBlocks,
                                "abc", "abc", "", 2 * kBlock},
                      // The flash programmed under the process since its last write, where its
                      // view still has it erased: held to the rule all the same.
                      WriteCase{"a_raw_write_since_the_last_write",
                                [](qeltsim::Sim &s) {
                                    WriteThroughHook(s.DevicePath(1), 0x1000, "x");
                                    s.WriteRaw(kMtd1 + 0x10, "\x0F\xF0");
                                },
                                std::string("\x3C\x00", 2), std::string("\x0C\x00", 2),
                                "0->1 programming without erase at mtd1+0x00000010"},
                      WriteCase{"a_plain_write_a_request_took_in_since_the_last_write",
                                [](qeltsim::Sim &s) {
                                    const std::string dev = s.DevicePath(1);
                                    WriteThroughHook(dev, 0x1000, "x");
                                    WritePlain(dev, 0x10, "\x0F\xF0");
                                    // It changes nothing, but takes in the partition files first.
                                    FIS_ENTRY_UPDATE entry{};
                                    std::strcpy(entry.name, "vendor");
                                    entry.flash_base = 0x2C0000;
                                    entry.size = 0x40000;
                                    entry.data_length = 0x40000;
                                    Request(s, 5, kSetFisEntry, &entry);
                                },
                                std::string("\x3C\x00", 2), std::string("\x0C\x00", 2),
                                "0->1 programming without erase at mtd1+0x00000010"},
                      WriteCase{"a_plain_write_no_request_took_in_yet",
                                [](qeltsim::Sim &s) {
                                    // No call into the simulator after the first write.
                                    const std::string dev = s.DevicePath(1);
                                    WriteThroughHook(dev, 0x1000, "x");
                                    WritePlain(dev, 0x10, "\x0F\xF0");
                                },
                                std::string("\x3C\x00", 2), std::string("\x0C\x00", 2),
                                "0->1 programming without erase at mtd1+0x00000010"},
                      // A lock or wear leaves the partition file as it was: only the platform
                      // tells.
                      WriteCase{"a_lock_since_the_last_write",
                                [](qeltsim::Sim &s) {
                                    WriteThroughHook(s.DevicePath(1), 0x1000, "x");
                                    erase_info_user first{0, kBlock};
                                    Request(s, 1, kMemLock, &first);
                                },
                                "abc", "\xFF\xFF\xFF", "write to locked block at mtd1+0x00000010"},
                      WriteCase{"wear_since_the_last_write",
                                [](qeltsim::Sim &s) {
                                    WriteThroughHook(s.DevicePath(1), 0x1000, "x");
                                    s.SetStuckBits(kMtd1, kBlock, 0x01);
                                },
                                std::string("\x00\x02", 2), "\x01\x03", ""},
                      DeepPlainWrite()),
    [](const auto &info) { return std::string(info.param.name); });

// The copy of an image in chunks over a partition whose second block kept its old bytes (its
// erase failed): the first block takes the chunks as they are, the second old AND new, at once.
TEST_F(SimWriteTest, AChunkedCopyOverAMissedEraseReadsBackMixed)
{
    sim.WriteRaw(kMtd1, std::string(2 * kBlock, 'D'));
    Erase(1, 0, kBlock);
    std::string image = testkit::SeededBytes(kBlock + 0x4000, 5);
    int fd = ::open(Dev(1).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (size_t at = 0; at < image.size(); at += 0x4000)
        ASSERT_EQ(qeltsim::ProgramWrite(fd, image.data() + at, 0x4000, ::write), 0x4000) << at;
    ::close(fd);

    std::string mixed = image.substr(kBlock);
    for (char &c : mixed)
        c = static_cast<char>(c & 'D');
    std::string file = testkit::ReadFile(Dev(1));
    EXPECT_TRUE(file.substr(0, kBlock) == image.substr(0, kBlock));
    EXPECT_TRUE(file.substr(kBlock, 0x4000) == mixed);
    EXPECT_TRUE(file.substr(kBlock + 0x4000, kBlock - 0x4000) == std::string(kBlock - 0x4000, 'D'));
    EXPECT_TRUE(sim.Image(kMtd1, 2 * kBlock) == file.substr(0, 2 * kBlock));
    EXPECT_EQ(sim.Violations(),
              (std::vector<std::string>{"0->1 programming without erase at mtd1+0x00020000"}));
}

// A range the process wrote since the last request is no longer erased, although the state
// still says so: a second write there is held to the rule.
TEST_F(SimWriteTest, ASecondWriteBeforeAnyRequestIsHeldToTheRule)
{
    Erase(1, 0, kBlock);
    Write(Dev(1), 0x20, "\x0F");
    Write(Dev(1), 0x20, "\xF0");
    EXPECT_EQ(FileBytes(1, 0x20, 1), std::string(1, '\0'));
    EXPECT_EQ(sim.Violations(),
              (std::vector<std::string>{"0->1 programming without erase at mtd1+0x00000020"}));
    // After an erase the same bytes program as written again.
    sim.ClearViolations();
    Erase(1, 0, kBlock);
    Write(Dev(1), 0x20, "\xF0");
    EXPECT_EQ(FileBytes(1, 0x20, 1), "\xF0");
    EXPECT_EQ(sim.Violations(), std::vector<std::string>{});
}

// Files that are no partition are written as they are; so is a write past a partition's end,
// which the next request reports, as it reports a plain writer's.
TEST_F(SimWriteTest, OtherWritesPassAsTheyAre)
{
    std::string other = dir.file("other");
    testkit::WriteFile(other, "0123456789");
    Write(other, 2, "ab");
    EXPECT_EQ(testkit::ReadFile(other), "01ab456789");

    Write(Dev(3), 0x40000 - 2, "abcd");
    EXPECT_EQ(testkit::ReadFile(Dev(3)).size(), 0x40000u + 2); // not yet taken in
    EXPECT_EQ(sim.Violations(), (std::vector<std::string>{"wrote past end of mtd3"}));
    EXPECT_TRUE(sim.Image().find("ab") == 0x300000 - 2);
}

// A write into what is no regular file (the null device, a pipe) is never a partition's and
// passes without a look at the platform, so it does not wait while a request holds it.
TEST_F(SimWriteTest, AWriteIntoNoRegularFileDoesNotWaitForTheFlash)
{
    int held = ::open((sim.StatePath() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0); // as a request in progress holds it
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const std::string answer = testkit::InChildWithin(5, [&] {
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        std::string out = std::to_string(qeltsim::ProgramWrite(null, "ab", 2, ::write));
        ::close(null);
        return out + " " + std::to_string(qeltsim::ProgramWrite(pipeFds[1], "cd", 2, ::write));
    });
    ::close(pipeFds[1]);
    ::flock(held, LOCK_UN);
    ::close(held);
    EXPECT_EQ(answer, "2 2");
    char got[3] = {};
    EXPECT_EQ(::read(pipeFds[0], got, 2), 2);
    ::close(pipeFds[0]);
    EXPECT_STREQ(got, "cd");
    EXPECT_EQ(sim.Violations(), std::vector<std::string>{});
}

// A write programs the flash only when its descriptor holds a partition's file itself, whatever
// name led to it and whether it is open for reading too; a file beside the partitions, or a copy
// of one, is written as it is. The flash has no erased byte left, so a write taken for a
// partition's would show as a violation and miss its own file.
TEST_F(SimWriteTest, OnlyPartitionFilesAreProgrammed)
{
    sim.WriteRaw(0, std::string(0x340000, '\0'));
    const std::string flash = sim.Image();
    const std::string beside = dir.file("dev/other"), copy = dir.file("dev/mtd1.copy");
    const std::string link = dir.file("mtd1.link");
    testkit::WriteFile(beside, std::string(0x20, 'x'));
    testkit::WriteFile(copy, testkit::ReadFile(Dev(1)));
    ASSERT_EQ(::symlink(Dev(1).c_str(), link.c_str()), 0);
    struct Target {
        const char *label;
        std::string path;
        int flags;
        bool partition;
    };
    const Target targets[] = {
        {"the null device", "/dev/null", O_WRONLY, false},
        {"a plain file beside the partitions", beside, O_WRONLY, false},
        {"a copy of mtd1 beside it", copy, O_WRONLY, false},
        {"mtd1 through a symbolic link", link, O_WRONLY, true},
        {"mtd1 open for reading and writing", Dev(1), O_RDWR, true},
    };
    for (const Target &t : targets) {
        SCOPED_TRACE(t.label);
        const bool seekable = t.path != "/dev/null";
        int fd = ::open(t.path.c_str(), t.flags);
        ASSERT_GE(fd, 0);
        if (seekable) {
            ASSERT_EQ(::lseek(fd, 0x10, SEEK_SET), 0x10);
        }
        EXPECT_EQ(qeltsim::ProgramWrite(fd, "ab", 2, ::write), 2);
        ::close(fd);
        if (t.partition) {
            EXPECT_EQ(FileBytes(1, 0x10, 2), std::string(2, '\0')); // at once, old AND new
        } else if (seekable) {
            EXPECT_EQ(testkit::ReadFile(t.path).substr(0x10, 2), "ab");
        }
        EXPECT_TRUE(sim.Image() == flash);
        std::vector<std::string> violations;
        if (t.partition)
            violations.push_back("0->1 programming without erase at mtd1+0x00000010");
        EXPECT_EQ(sim.Violations(), violations);
        sim.ClearViolations();
    }
}

// A partition file replaced between two writes of this process, as another process may replace
// it (a copy with bytes of its own, renamed over it): the partition is the file now at its path.
// A write into it, through a descriptor opened before the replacement or after it, programs over
// the bytes the new file brought, and the new file reads at once what the flash holds, as the
// descriptor of a device writes the flash whatever became of the name it was opened by. A
// request between the replacement and the next write through the descriptor held from before it
// has the platform read afresh, and the file that descriptor holds is still partition 1's: the
// write programs over what the flash holds after the request.
TEST_F(SimWriteTest, APartitionFileReplacedBetweenTwoWrites)
{
    struct Row {
        const char *label;
        bool reopen; // the later writes through a descriptor opened after the replacement
        std::function<void(qeltsim::Sim &)> request; // between the replacement and the write
        std::string reads;                           // at mtd1+0x10 after writing 3C 00 there
        std::vector<std::string> violations;
    };
    const std::string programmed("\x0C\x00", 2);
    const std::vector<std::string> overProgrammed = {
        "0->1 programming without erase at mtd1+0x00000010"};
    const Row rows[] = {
        {"a descriptor opened after the replacement", true, nullptr, programmed, overProgrammed},
        {"the descriptor held from before it", false, nullptr, programmed, overProgrammed},
        // It changes nothing, but takes in the new file's bytes first.
        {"the held descriptor after a FIS request on mtd5", false,
         [](qeltsim::Sim &s) {
             FIS_ENTRY_UPDATE entry{};
             std::strcpy(entry.name, "vendor");
             entry.flash_base = 0x2C0000;
             entry.size = 0x40000;
             entry.data_length = 0x40000;
             Request(s, 5, kSetFisEntry, &entry);
         },
         programmed, overProgrammed},
        // It rewrites the new file in place, erased where the writes go.
        {"the held descriptor after an erase of mtd1's first block",
         false,
         [](qeltsim::Sim &s) {
             erase_info_user range{0, kBlock};
             Request(s, 1, kMemErase, &range);
         },
         std::string("\x3C\x00", 2),
         {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        sim.SetupDefaultNor(dir.file("dev"));
        int fd = ::open(Dev(1).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        auto write = [&](off_t offset, const std::string &bytes) {
            ASSERT_EQ(::lseek(fd, offset, SEEK_SET), offset);
            EXPECT_EQ(qeltsim::ProgramWrite(fd, bytes.data(), bytes.size(), ::write),
                      static_cast<ssize_t>(bytes.size()));
        };
        write(0x1000, "x");

        std::string content = testkit::ReadFile(Dev(1));
        content.replace(0x10, 2, "\x0F\xF0");
        const std::string replacement = dir.file("dev/mtd1.new");
        testkit::WriteFile(replacement, content);
        ASSERT_EQ(::rename(replacement.c_str(), Dev(1).c_str()), 0);
        if (row.reopen) {
            ::close(fd);
            fd = ::open(Dev(1).c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
        }
        if (row.request)
            row.request(sim);
        write(0x10, std::string("\x3C\x00", 2));
        write(0x2000, "y"); // once more, after the write has told the platform of the new file
        ::close(fd);

        EXPECT_EQ(FileBytes(1, 0x10, 2), row.reads);
        EXPECT_EQ(FileBytes(1, 0x2000, 1), "y");
        EXPECT_EQ(sim.Image(kMtd1 + 0x10, 2), row.reads);
        EXPECT_EQ(sim.Image(kMtd1 + 0x2000, 1), "y");
        if (!row.request) { // (a request may erase where it went)
            EXPECT_EQ(FileBytes(1, 0x1000, 1), "x");
            EXPECT_EQ(sim.Image(kMtd1 + 0x1000, 1), "x");
        }
        EXPECT_EQ(sim.Violations(), row.violations);
    }
}

} // namespace
