// The simulator's write path, as a program linked with its write hook writes: the bytes land in
// the flash at the moment of the write, and the partition file at once reads what the flash
// holds, before any request.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <mtd/mtd-user.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "qelt.h"
#include "qeltsim.hpp"
#include "testkit.hpp"

namespace {

constexpr unsigned long kMemErase = 0x40084D02ul;
constexpr uint32_t kBlock = 0x20000;
constexpr uint32_t kMtd1 = 0x40000; // where partition 1 starts on the flash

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

    // Writes through the write path at offset of a file open for writing, as the updater's copy
    // does; the file position must end after the bytes.
    void Write(const std::string &path, off_t offset, const std::string &bytes)
    {
        int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(::lseek(fd, offset, SEEK_SET), offset);
        EXPECT_EQ(qeltsim::ProgramWrite(fd, bytes.data(), bytes.size(), ::write),
                  static_cast<ssize_t>(bytes.size()));
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), offset + static_cast<off_t>(bytes.size()));
        ::close(fd);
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

struct WriteCase {
    const char *name;
    std::function<void(qeltsim::Sim &)> scene;
    std::string bytes;     // written at mtd1+0x10
    std::string reads;     // what mtd1+0x10 reads at once, and the flash holds
    std::string violation; // "" for none
};

void PrintTo(const WriteCase &c, std::ostream *os)
{
    *os << c.name;
}

class SimWriteCaseTest : public SimWriteTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(SimWriteCaseTest, ReadsWhatTheFlashHoldsAtOnce)
{
    const WriteCase &c = GetParam();
    if (c.scene)
        c.scene(sim);
    Write(Dev(1), 0x10, c.bytes);
    EXPECT_EQ(FileBytes(1, 0x10, c.reads.size()), c.reads);
    EXPECT_EQ(sim.Image(kMtd1 + 0x10, c.reads.size()), c.reads);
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
                                std::string("\x00\x02", 2), "\x01\x03", ""}),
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

} // namespace
