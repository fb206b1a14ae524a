#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

// The padded CRC is the updater's own, not part of its public header.
#include "../../../updater/flash/flash_engine.hpp"
#include "child.hpp"
#include "child_syslog.hpp"
#include "log_messages.hpp"
#include "testkit.hpp"
#include "updater.h"

namespace {

// What the cksum program prints first: "<crc> <bytes>".
std::string CksumWords(const std::string &path)
{
    std::string cmd = "cksum < '" + path + "'";
    FILE *p = popen(cmd.c_str(), "r");
    char line[128] = "";
    if (!p || !std::fgets(line, sizeof line, p))
        line[0] = '\0';
    if (p)
        pclose(p);
    std::string s(line);
    return s.substr(0, s.find_last_not_of(" \n-") + 1);
}

TEST(UPDTGetChecksum, AgreesWithTheCksumProgram)
{
    testkit::TempDir dir;
    for (size_t size :
         {size_t(0), size_t(1), size_t(255), size_t(256), size_t(65536 + 3), size_t(0x40000)}) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i)
            bytes[i] = char(i * 31 + i / 7);
        std::string path = dir.file("f" + std::to_string(size));
        testkit::WriteFile(path, bytes);
        char szCrc[16] = "x", szSize[16] = "x";
        ASSERT_EQ(UPDTGetChecksum(path.c_str(), szCrc, szSize), 0);
        EXPECT_EQ(std::string(szCrc) + " " + szSize, CksumWords(path)) << size;
    }
}

// The boot loader's comparison: the CRC of an image followed by virtual erased bytes must be
// that of the file actually padded with 0xFF, which the cksum program reads. The padding goes
// in pieces of 64 KiB, so the lengths around a multiple of it are where it can come up short.
TEST(PaddedFileCrc, AgreesWithTheCksumProgramOnTheFilledFile)
{
    constexpr int64_t kPiece = 65536;
    struct Row {
        size_t size;
        int64_t padTo;
    };
    // clang-format off
    const Row rows[] = {
        {1000, 1001},
        {1000, 1000 + kPiece - 1}, {1000, 1000 + kPiece}, {1000, 1000 + kPiece + 1},
        {1000, 1000 + 3 * kPiece - 1}, {1000, 1000 + 3 * kPiece}, {1000, 1000 + 3 * kPiece + 1},
        {0, kPiece + 1},
        {kPiece - 1, 2 * kPiece},
        {1000, 1000}, // nothing to pad
        {1000, 999},  // the file is longer than the padding: never cut
        {1000, 0},
    };
    // clang-format on
    testkit::TempDir dir;
    const std::string image = dir.file("image"), filled = dir.file("filled");
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.size) + " padded to " + std::to_string(row.padTo));
        std::string bytes(row.size, '\0');
        for (size_t i = 0; i < row.size; ++i)
            bytes[i] = char(i * 29 + i / 11);
        const size_t padded = std::max(row.size, size_t(row.padTo));
        testkit::WriteFile(image, bytes);
        testkit::WriteFile(filled, bytes + std::string(padded - row.size, '\xFF'));
        uint32_t crc = 0;
        ASSERT_TRUE(updt::flash::PaddedFileCrc(image.c_str(), int64_t(row.size), row.padTo, &crc));
        EXPECT_EQ(std::to_string(crc) + " " + std::to_string(padded), CksumWords(filled));
    }
    uint32_t crc = 7;
    EXPECT_FALSE(updt::flash::PaddedFileCrc(dir.file("missing").c_str(), 10, 10, &crc));
    EXPECT_EQ(crc, 7u);

    // A patch image that is no regular file is not read: a FIFO would block the plan for good,
    // a device feed it without end.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string answer = testkit::InChildWithin(5, [&] {
        std::string out;
        for (const std::string &path : {fifo, std::string("/dev/zero")}) {
            uint32_t unread = 7;
            out += updt::flash::PaddedFileCrc(path.c_str(), 10, 10, &unread) ? "read " : "refused ";
        }
        return out;
    });
    EXPECT_EQ(answer, "refused refused ");
}

// The image is read no further than the length the plan took from its stat: one that holds
// more by then counts as another image, at once, however much more it holds.
TEST(PaddedFileCrc, ReadsNoFurtherThanTheLengthGiven)
{
    testkit::TempDir dir;
    const std::string image = dir.file("image"), filled = dir.file("filled");
    std::string bytes(3000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 23 + i / 5);
    testkit::WriteFile(image, bytes);
    testkit::WriteFile(filled, bytes + std::string(1096, '\xFF'));
    struct Row {
        int64_t maxLength;
        bool read;
    };
    // The image is 3000 bytes.
    const Row rows[] = {{3000, true},  {3001, true}, {1LL << 40, true},
                        {2999, false}, {1, false},   {0, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE("at most " + std::to_string(row.maxLength));
        uint32_t crc = 7;
        errno = 0;
        EXPECT_EQ(updt::flash::PaddedFileCrc(image.c_str(), row.maxLength, 4096, &crc), row.read);
        if (row.read) {
            EXPECT_EQ(std::to_string(crc) + " 4096", CksumWords(filled));
        } else {
            EXPECT_EQ(errno, EFBIG);
            EXPECT_EQ(crc, 7u);
        }
    }

    // A sparse file of 1 TiB: read to its end it would hold the plan for many minutes.
    const std::string huge = dir.file("huge");
    testkit::WriteFile(huge, "");
    ASSERT_EQ(::truncate(huge.c_str(), 1LL << 40), 0);
    const std::string answer = testkit::InChildWithin(5, [&] {
        uint32_t crc = 7;
        bool read = updt::flash::PaddedFileCrc(huge.c_str(), 0x40000, 0x40000, &crc);
        return std::string(read ? "read" : "not read") + " errno " + std::to_string(errno);
    });
    EXPECT_EQ(answer, "not read errno " + std::to_string(EFBIG));
}

TEST(UPDTGetChecksum, GivesNoWordsForWhatItCannotRead)
{
    testkit::TempDir dir;
    std::string missing = dir.file("missing");
    std::string unreadable = dir.file("subdir");
    ASSERT_EQ(::mkdir(unreadable.c_str(), 0755), 0);
    testkit::ChildRun run = testkit::RunLogged([&] {
        std::string out;
        for (const std::string &path : {missing, unreadable}) {
            char szCrc[16] = "x", szSize[16] = "x";
            out += std::to_string(UPDTGetChecksum(path.c_str(), szCrc, szSize)) + "[" + szCrc +
                   "][" + szSize + "]";
        }
        return out;
    });
    EXPECT_EQ(run.out, "-1[][]-1[][]");
    EXPECT_TRUE(std::regex_match(LogMessages(run.log),
                                 std::regex("<11>Fail to get checksum of " + missing +
                                            "\n\n<11>.*updt_get_checksum.cpp:\\d+ Fail to get "
                                            "checksum, err=Is a directory\n")))
        << LogMessages(run.log);
}

} // namespace
