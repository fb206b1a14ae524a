// Writing and reading back in chunks, on regular files; the progress goes to the sandbox's /tmp.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <syslog.h>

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
    // The messages logged since the last call, paths named SRC and DST, line numbers as L.
    std::string NewLog()
    {
        std::vector<sandbox::SyslogLine> lines = sandbox::Syslog();
        std::string out;
        for (size_t i = mark; i < lines.size(); ++i)
            out += lines[i].message + "\n";
        mark = lines.size();
        out = std::regex_replace(out, std::regex(src), "SRC");
        out = std::regex_replace(out, std::regex(dst), "DST");
        return std::regex_replace(out, std::regex("\\.cpp:\\d+"), ".cpp:L");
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
         "updt_copy_file.cpp:L(UPDTCopyFile) read file [SRC] only 40000 bytes, 40001 bytes "
         "needed: (0) Success.\n"},
        {"a source longer than needed is still written whole", true, true, 39999, 0x4000, -1,
         image + device.substr(40000),
         "updt_copy_file.cpp:L(UPDTCopyFile) read file [SRC] only 40000 bytes, 39999 bytes "
         "needed: (0) Success.\n"},
        {"nothing needed", true, true, 0, 0x4000, -1, device, ""},
        {"no chunk", true, true, 40000, 0, -1, device, ""},
        {"no destination: never created", true, false, 40000, 0x4000, -1, "",
         "updt_copy_file.cpp:L(UPDTCopyFile) open [DST] error: (2) No such file or directory.\n"},
        {"no source", false, true, 40000, 0x4000, -1, device,
         "updt_copy_file.cpp:L(UPDTCopyFile) open [SRC] error: (2) No such file or directory.\n"},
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
    std::string third = image + "tail";
    third[16384 + 100] ^= 0x20; // in the third chunk of 8192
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
        {"a difference in the third chunk", third, 40000, 8192, -1,
         "updt_copy_file.cpp:L(UPDTVerifyFile) compare file [SRC] vs [DST] error at offset "
         "0x16384\n"},
        {"a device shorter than the source", image.substr(0, 20000), 40000, 8192, -1,
         "updt_copy_file.cpp:L(UPDTVerifyFile) read file [DST] error: (0) Success.\n"},
        {"a source of another length", image, 40001, 8192, -1,
         "updt_copy_file.cpp:L(UPDTVerifyFile) read file [SRC] only 40000 bytes, 40001 bytes "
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

} // namespace
