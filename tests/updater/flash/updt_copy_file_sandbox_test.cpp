// Writing and reading back in chunks, on regular files; the progress goes to the sandbox's /tmp.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

// The helper that opens patch files is the kit's, not part of a public header.
#include "../../../kit/kit_regular_file.hpp"
#include "child.hpp"
#include "sandbox.hpp"
#include "testkit.hpp"
#include "updater.h"

namespace {

std::string Bytes(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char(i * 17 + size_t(seed) + i / 253);
    return s;
}

class CopyAndVerify : public ::testing::Test {
  public:
    void SetUp() override
    {
        SANDBOX_REQUIRED();
        gllProgressTotal = gllProgressDone = gllEraseProgress = 0;
        std::remove("/tmp/update.progress");
    }
    // The messages logged since the last call, paths named SRC and DST, line numbers as N.
    std::string NewLog()
    {
        std::string out;
        for (const std::string &message :
             sandbox::SyslogSince(mark, sandbox::kAnyLevel, sandbox::Prefix::Numbered)) {
            out += message + "\n";
            ++mark;
        }
        out = std::regex_replace(out, std::regex(src), "SRC");
        return std::regex_replace(out, std::regex(dst), "DST");
    }

    testkit::TempDir dir;
    const std::string src = dir.file("image");
    const std::string dst = dir.file("mtd");
    size_t mark = 0;
};

TEST_F(CopyAndVerify, CopiesTheWholeSourceAndChecksItsLengthAtTheEnd)
{
    const std::string image = Bytes(40000, 1);
    const std::string device(0x10000, '\xEE');
    struct Row {
        const char *label;
        bool srcExists, dstExists;
        int64_t needed;
        int chunk;
        int result;
        std::string dstAfter;
        std::string message;
    };
    // clang-format off
    const Row rows[] = {
        {"a source of the length needed, in place", true, true, 40000, 0x4000, 0,
         image + device.substr(40000), ""},
        {"a source shorter than needed", true, true, 40001, 0x4000, -1,
         image + device.substr(40000),
         "updt_copy_file.cpp:N(UPDTCopyFile) read file [SRC] only 40000 bytes, 40001 bytes "
         "needed: (0) Success.\n"},
        // Written whole; only its end tells the length, counted as copied.
        {"a source longer than needed", true, true, 30000, 0x4000, -1,
         image + device.substr(40000),
         "updt_copy_file.cpp:N(UPDTCopyFile) read file [SRC] only 40000 bytes, 30000 bytes "
         "needed: (0) Success.\n"},
        {"nothing needed", true, true, 0, 0x4000, -1, device, ""},
        {"no chunk", true, true, 40000, 0, -1, device, ""},
        {"no destination: never created", true, false, 40000, 0x4000, -1, "",
         "updt_copy_file.cpp:N(UPDTCopyFile) open [DST] error: (2) No such file or directory.\n"},
        {"no source", false, true, 40000, 0x4000, -1, device,
         "updt_copy_file.cpp:N(UPDTCopyFile) open [SRC] error: (2) No such file or directory.\n"},
    };
    // clang-format on
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        std::remove(src.c_str());
        std::remove(dst.c_str());
        if (row.srcExists)
            testkit::WriteFile(src, image);
        if (row.dstExists)
            testkit::WriteFile(dst, device);
        NewLog();
        EXPECT_EQ(UPDTCopyFile(src.c_str(), dst.c_str(), row.needed, row.chunk), row.result);
        EXPECT_EQ(NewLog(), row.message);
        if (row.dstExists)
            EXPECT_TRUE(testkit::ReadFile(dst) == row.dstAfter);
        else
            EXPECT_NE(access(dst.c_str(), F_OK), 0);
    }
    EXPECT_EQ(UPDTCopyFile(nullptr, dst.c_str(), 1, 1), -1);
    EXPECT_EQ(UPDTCopyFile(src.c_str(), nullptr, 1, 1), -1);
}

TEST_F(CopyAndVerify, ComparesChunkByChunkAndNamesTheChunkThatDiffers)
{
    const std::string image = Bytes(40000, 2);
    // The image with one byte changed at `at`; 40000 bytes are four chunks of 8192 and a short
    // fifth of 7232, so the edges of a chunk are where a comparison cut by one byte misses.
    auto flipped = [&](size_t at) {
        std::string s = image + "tail";
        s[at] ^= 0x20;
        return s;
    };
    struct Row {
        const char *label;
        std::string device;
        int64_t needed;
        int chunk;
        int result;
        std::string message;
    };
    // clang-format off
    const Row rows[] = {
        {"the device starts with the source", image + std::string(1000, '\xFF'), 40000, 8192, 0,
         ""},
        {"a difference in the third chunk", flipped(16384 + 100), 40000, 8192, -1,
         "updt_copy_file.cpp:N(UPDTVerifyFile) compare file [SRC] vs [DST] error at offset "
         "0x16384\n"},
        {"the first byte differs", flipped(0), 40000, 8192, -1,
         "updt_copy_file.cpp:N(UPDTVerifyFile) compare file [SRC] vs [DST] error at offset "
         "0x0\n"},
        {"the last byte of the first chunk differs", flipped(8191), 40000, 8192, -1,
         "updt_copy_file.cpp:N(UPDTVerifyFile) compare file [SRC] vs [DST] error at offset "
         "0x0\n"},
        {"the first byte of the second chunk differs", flipped(8192), 40000, 8192, -1,
         "updt_copy_file.cpp:N(UPDTVerifyFile) compare file [SRC] vs [DST] error at offset "
         "0x8192\n"},
        {"the last byte of the short last chunk differs", flipped(39999), 40000, 8192, -1,
         "updt_copy_file.cpp:N(UPDTVerifyFile) compare file [SRC] vs [DST] error at offset "
         "0x32768\n"},
        {"the byte after the source differs: not compared", flipped(40000), 40000, 8192, 0, ""},
        {"a device shorter than the source", image.substr(0, 20000), 40000, 8192, -1,
         "updt_copy_file.cpp:N(UPDTVerifyFile) read file [DST] error: (0) Success.\n"},
        {"a source of another length", image, 40001, 8192, -1,
         "updt_copy_file.cpp:N(UPDTVerifyFile) read file [SRC] only 40000 bytes, 40001 bytes "
         "needed: (0) Success.\n"},
        {"nothing needed", image, 0, 8192, -1, ""},
        {"no chunk", image, 40000, 0, -1, ""},
    };
    // clang-format on
    testkit::WriteFile(src, image);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        testkit::WriteFile(dst, row.device);
        NewLog();
        EXPECT_EQ(UPDTVerifyFile(src.c_str(), dst.c_str(), row.needed, row.chunk), row.result);
        EXPECT_EQ(NewLog(), row.message);
    }
}

// A write the kernel cuts short wrote less than the chunk read: the copy has failed, though the
// source was read to its end at the length needed. The file-size limit, its signal ignored,
// cuts the last of the three chunks (16384, 16384, 7232) after 6232 bytes.
TEST_F(CopyAndVerify, AShortWriteIsAFailure)
{
    const std::string image = Bytes(40000, 4);
    const std::string device(40000, '\xFF');
    testkit::WriteFile(src, image);
    testkit::WriteFile(dst, device);
    NewLog();
    const std::string answer = testkit::InChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit size{39000, 39000};
        if (::setrlimit(RLIMIT_FSIZE, &size) != 0)
            return std::string("setrlimit failed");
        return std::to_string(UPDTCopyFile(src.c_str(), dst.c_str(), 40000, 0x4000));
    });
    EXPECT_EQ(answer, "-1");
    EXPECT_EQ(NewLog(),
              "updt_copy_file.cpp:N(UPDTCopyFile) write file [DST] error: (0) Success.\n");
    EXPECT_TRUE(testkit::ReadFile(dst) == image.substr(0, 39000) + device.substr(39000));
}

// An image that is longer than the plan took it to be is copied and read back to its end, and
// only then fails the length test, which counts every byte copied or compared: the length needed
// ends the second of the 0x4000 chunks, inside the third, inside the first, or after one byte.
TEST_F(CopyAndVerify, ASourceLongerThanNeededIsWrittenWholeThenFails)
{
    const std::string image = Bytes(40000, 5);
    const std::string device(0x10000, '\xEE');
    struct Row {
        int64_t needed;
        int chunk;
    };
    const Row rows[] = {{32768, 0x4000}, {39999, 0x4000}, {8192, 0x4000},
                        {1, 0x4000},     {39999, 1000},   {32768, 8192}};
    testkit::WriteFile(src, image);
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.needed) + " needed in chunks of " +
                     std::to_string(row.chunk));
        const std::string tooLong =
            "only 40000 bytes, " + std::to_string(row.needed) + " bytes needed: (0) Success.\n";
        testkit::WriteFile(dst, device);
        gllProgressDone = 0;
        NewLog();
        EXPECT_EQ(UPDTCopyFile(src.c_str(), dst.c_str(), row.needed, row.chunk), -1);
        EXPECT_EQ(NewLog(), "updt_copy_file.cpp:N(UPDTCopyFile) read file [SRC] " + tooLong);
        EXPECT_TRUE(testkit::ReadFile(dst) == image + device.substr(image.size()))
            << "not written whole";
        EXPECT_EQ(gllProgressDone, image.size());

        gllProgressDone = 0;
        EXPECT_EQ(UPDTVerifyFile(src.c_str(), dst.c_str(), row.needed, row.chunk), -1);
        EXPECT_EQ(NewLog(), "updt_copy_file.cpp:N(UPDTVerifyFile) read file [SRC] " + tooLong);
        EXPECT_EQ(gllProgressDone, image.size());
    }
}

// Each chunk adds its bytes to the work done; the record is 60 + done x 40 / total, and 60
// while there is no total to divide by.
TEST_F(CopyAndVerify, ReportsProgressAfterEveryChunk)
{
    const std::string image = Bytes(40000, 3);
    testkit::WriteFile(src, image);
    testkit::WriteFile(dst, std::string(40000, '\xFF'));
    EXPECT_EQ(UPDTCopyFile(src.c_str(), dst.c_str(), 40000, 0x4000), 0);
    EXPECT_EQ(gllProgressDone, 40000u);
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), "P:60:      ");

    gllProgressTotal = 4 * 40000;
    gllProgressDone = 0;
    EXPECT_EQ(UPDTCopyFile(src.c_str(), dst.c_str(), 40000, 0x4000), 0);
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), "P:70:      ");
    EXPECT_EQ(UPDTVerifyFile(src.c_str(), dst.c_str(), 40000, 8192), 0);
    EXPECT_EQ(gllProgressDone, 80000u);
    EXPECT_EQ(sandbox::ReadFile("/tmp/update.progress"), "P:80:      ");
}

// An image swapped for something that is no regular file after the plan: the copy and the
// read-back fail at once instead of blocking on a FIFO or reading a device without end, and the
// partition is not written.
TEST_F(CopyAndVerify, AnImageThatIsNoRegularFileFailsAtOnce)
{
    const std::string device(0x10000, '\xEE');
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &target : std::vector<std::string>{fifo, "/dev/zero", dir.file("")}) {
        SCOPED_TRACE(target);
        std::remove(src.c_str());
        ASSERT_EQ(symlink(target.c_str(), src.c_str()), 0);
        testkit::WriteFile(dst, device);
        // A blocked open or an endless read fails the row instead of hanging the test.
        const std::string answer = testkit::InChildWithin(5, [&] {
            return std::to_string(UPDTCopyFile(src.c_str(), dst.c_str(), 40000, 0x4000)) + " " +
                   std::to_string(UPDTVerifyFile(src.c_str(), dst.c_str(), 40000, 8192));
        });
        EXPECT_EQ(answer, "-1 -1");
        EXPECT_TRUE(testkit::ReadFile(dst) == device);
    }
}

// A file of the kernel's own file systems calls itself regular, yet may block its reader (as
// trace_pipe does) or never end: as an image it fails to open, with EINVAL, and the partition is
// not written. Each row runs in a child with a bound, so that a read of the file fails the row.
TEST_F(CopyAndVerify, KernelFilesAreRefusedAsImages)
{
    std::string why;
    std::vector<std::string> kernelFiles = {sandbox::KernelFile(sandbox::KernelFs::Proc),
                                            sandbox::KernelFile(sandbox::KernelFs::Sys, &why)};
    ASSERT_FALSE(kernelFiles.back().empty()) << why;
    if (std::string trace = sandbox::KernelFile(sandbox::KernelFs::Trace, &why); !trace.empty())
        kernelFiles.push_back(trace);
    const std::string device(0x10000, '\xEE');
    for (const std::string &kernelFile : kernelFiles) {
        SCOPED_TRACE(kernelFile);
        struct stat st;
        ASSERT_EQ(stat(kernelFile.c_str(), &st), 0);
        ASSERT_TRUE(S_ISREG(st.st_mode));
        errno = 0;
        EXPECT_EQ(kit::OpenRegularFile(kernelFile.c_str()), -1);
        EXPECT_EQ(errno, EINVAL);

        std::remove(src.c_str());
        ASSERT_EQ(symlink(kernelFile.c_str(), src.c_str()), 0);
        testkit::WriteFile(dst, device);
        NewLog();
        const std::string answer = testkit::InChildWithin(5, [&] {
            const int copied = UPDTCopyFile(src.c_str(), dst.c_str(), 40000, 0x4000);
            return std::to_string(copied) + " " +
                   std::to_string(UPDTVerifyFile(src.c_str(), dst.c_str(), 40000, 8192));
        });
        EXPECT_EQ(answer, "-1 -1");
        EXPECT_EQ(NewLog(),
                  "updt_copy_file.cpp:N(UPDTCopyFile) open [SRC] error: (22) Invalid argument.\n"
                  "updt_copy_file.cpp:N(UPDTVerifyFile) open [SRC] error: (22) Invalid "
                  "argument.\n");
        EXPECT_TRUE(testkit::ReadFile(dst) == device);
    }
    // The same names through a regular file of ours open as usual.
    testkit::WriteFile(dir.file("plain"), "plain");
    kit::UniqueFd plain(kit::OpenRegularFile(dir.file("plain").c_str()));
    EXPECT_TRUE(plain);
    if (kernelFiles.size() < 3)
        GTEST_SKIP() << "tracefs not tried: " << why;
}

// On the appliance a partition is a character device (/dev/mtdN), not a file: the copy writes
// into it as into any file, and the read-back compares what it reads from it. The zero device
// takes every byte and reads zeros; the null device takes every byte and reads nothing.
TEST_F(CopyAndVerify, APartitionThatIsACharacterDeviceIsWrittenAndReadBack)
{
    const std::string zeros(40000, '\0');
    std::string marked = zeros;
    marked[9000] = 'x';
    struct Row {
        const char *label;
        dev_t device;
        std::string image;
        int verified;
        std::string message;
    };
    // clang-format off
    const Row rows[] = {
        {"the zero device, an image of zeros", makedev(1, 5), zeros, 0, ""},
        {"the zero device, a byte of the second chunk not zero", makedev(1, 5), marked, -1,
         "updt_copy_file.cpp:N(UPDTVerifyFile) compare file [SRC] vs [DST] error at offset "
         "0x8192\n"},
        {"the null device", makedev(1, 3), zeros, -1,
         "updt_copy_file.cpp:N(UPDTVerifyFile) read file [DST] error: (0) Success.\n"},
    };
    // clang-format on
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        std::remove(dst.c_str());
        ASSERT_EQ(::mknod(dst.c_str(), S_IFCHR | 0600, row.device), 0);
        testkit::WriteFile(src, row.image);
        gllProgressDone = 0;
        NewLog();
        EXPECT_EQ(UPDTCopyFile(src.c_str(), dst.c_str(), 40000, 0x4000), 0);
        EXPECT_EQ(gllProgressDone, 40000u);
        EXPECT_EQ(UPDTVerifyFile(src.c_str(), dst.c_str(), 40000, 8192), row.verified);
        EXPECT_EQ(NewLog(), row.message);
    }
}

} // namespace
