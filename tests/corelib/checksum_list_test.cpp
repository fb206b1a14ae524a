// Spot sums, and the comparison's argument checks. Verifications of lists, even those that fail
// before any listed file is checksummed, may write the fixed scratch file /tmp/cksum.tmp and run
// the fixed command, so they are in checksum_list_sandbox_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "qlibc.h"
#include "testkit.hpp"

namespace {

// Outputs the spot sum must leave alone when it fails.
constexpr int kUntouched = -777;

// Result of one QLIBCChecksumSampleGet call. offset goes in as the code and comes back as the
// window start. sum and size start at kUntouched, so a failure that writes nothing can be told
// apart from one that does.
struct Sample {
    int rc;
    int offset;
    int sum;
    int size;
};

// The code is the window start plus the file size, so 12 on a ten-byte file asks for the window at
// 2. A code of -1 asks for a random start, which comes back in offset.
Sample SampleOf(const std::string &path, int offsetCode)
{
    Sample s{0, offsetCode, kUntouched, kUntouched};
    s.rc = QLIBCChecksumSampleGet(path.c_str(), &s.offset, &s.sum, &s.size);
    return s;
}

// Bytes 1, 2, 3, ... so every window has its own sum.
std::string Counting(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>(i + 1);
    return s;
}

// Reference sum of up to four bytes from start. It stops at the end of contents and reads bytes as
// unsigned, so it matches the library on files shorter than four bytes and on bytes above 127.
int WindowSum(const std::string &contents, int start)
{
    int sum = 0;
    for (int i = start; i < start + 4 && i < static_cast<int>(contents.size()); ++i)
        sum += static_cast<unsigned char>(contents[i]);
    return sum;
}

struct RegularCase {
    const char *name;
    std::string contents;
    int offsetCode;
    Sample expected;
};

void PrintTo(const RegularCase &c, std::ostream *os)
{
    *os << c.name;
}

class SampleGetRegular : public ::testing::TestWithParam<RegularCase> {};

TEST_P(SampleGetRegular, SumsTheWindow)
{
    const RegularCase &c = GetParam();
    testkit::TempDir dir;
    const std::string path = dir.file("f");
    // Each case writes its own file in a fresh directory, so no case sees another's contents.
    testkit::WriteFile(path, c.contents);
    Sample got = SampleOf(path, c.offsetCode);
    EXPECT_EQ(got.rc, c.expected.rc);
    EXPECT_EQ(got.offset, c.expected.offset);
    EXPECT_EQ(got.sum, c.expected.sum);
    EXPECT_EQ(got.size, c.expected.size);
}

// Traces on ten bytes: code 18 gives start 8, whose window would run past byte 10, so it moves
// back four to 4 and sums 26; code 17 gives 7 and moves to 3. Code 40 gives 30, which is still
// past the end after the move, so the call fails and the outputs stay untouched. Code 9 is below
// the size and is refused. Short files land at 0: code 3 on two bytes gives start 1 and comes back
// as 0. An empty file gives a fixed pair at offset 0 whatever the code.
INSTANTIATE_TEST_SUITE_P(
    Cases, SampleGetRegular,
    ::testing::Values(
        // Counting(10) holds bytes 1..10: the window at 4 is 5+6+7+8.
        RegularCase{"WindowInside", Counting(10), 10 + 2, {0, 2, 3 + 4 + 5 + 6, 10}},
        RegularCase{"WindowEndingAtEnd", Counting(10), 10 + 6, {0, 6, 7 + 8 + 9 + 10, 10}},
        RegularCase{"PastEndMovesBackByFour", Counting(10), 10 + 8, {0, 4, 26, 10}},
        RegularCase{"SameWindowAsItsMove", Counting(10), 10 + 4, {0, 4, 26, 10}},
        RegularCase{"FirstStartThatMoves", Counting(10), 10 + 7, {0, 3, 4 + 5 + 6 + 7, 10}},
        RegularCase{"FarPastEndStillPastEnd",
                    Counting(10),
                    10 + 30,
                    {QLIB_ERR_READ_FAILED, 10 + 30, kUntouched, kUntouched}},
        RegularCase{"TwoByteFileWhole", Counting(2), 2 + 1, {0, 0, 1 + 2, 2}},
        RegularCase{"OneByteFile", std::string(1, '\xff'), 1, {0, 0, 255, 1}},
        RegularCase{"FourBytesAtOneMovesToZero", Counting(4), 4 + 1, {0, 0, 10, 4}},
        RegularCase{"BytesAreUnsigned", std::string(8, '\xff'), 8 + 2, {0, 2, 1020, 8}},
        RegularCase{"EmptyFileAnyCode", "", 12345, {0, 0, 2767, 0}},
        RegularCase{"EmptyFileRandomCode", "", -1, {0, 0, 2767, 0}},
        RegularCase{
            "CodeBelowSize", Counting(10), 9, {QLIB_ERR_BAD_OFFSET, 9, kUntouched, kUntouched}}),
    [](const auto &info) { return std::string(info.param.name); });

// A writer records start + size from a random window; reading that code back must find the
// same window, whatever start random() gave. Off-by-one errors in the move show up here.
TEST(SampleGet, RandomWindowIsFoundAgainFromItsCode)
{
    testkit::TempDir dir;
    // Sizes below, at and just above four test the start of the file, where a window cannot begin
    // at every byte. 4096 gives a wide range of random starts.
    for (size_t size : {1u, 2u, 3u, 4u, 5u, 7u, 9u, 4096u}) {
        SCOPED_TRACE(size);
        const std::string path = dir.file("f" + std::to_string(size));
        std::string contents = Counting(size);
        testkit::WriteFile(path, contents);
        // Three hundred draws per size make it very likely that every possible start of the small
        // files is hit.
        for (int i = 0; i < 300; ++i) {
            Sample first = SampleOf(path, -1);
            ASSERT_EQ(first.rc, 0);
            ASSERT_EQ(first.size, static_cast<int>(size));
            ASSERT_GE(first.offset, 0);
            // The whole window, or the whole file when it is shorter than four bytes, must lie
            // inside the file. So a random start is never one that reading back would have to
            // move.
            ASSERT_LE(first.offset + std::min<int>(4, size), static_cast<int>(size));
            ASSERT_EQ(first.sum, WindowSum(contents, first.offset));
            // first.size is the file size, so this is the code a writer would record for the drawn
            // window.
            Sample again = SampleOf(path, first.offset + first.size);
            ASSERT_EQ(again.rc, 0);
            ASSERT_EQ(again.offset, first.offset);
            ASSERT_EQ(again.sum, first.sum);
        }
    }
}

TEST(SampleGet, LinkIsNotFollowed)
{
    testkit::TempDir dir;
    const std::string link = dir.file("link");
    ASSERT_EQ(symlink("target", link.c_str()), 0); // dangling: its target is never read
    // lstat gives the link its own size, the six bytes of "target". Code 20 gives start 14, which
    // is kept unmoved, and the reported sum equals the offset, so no byte is summed.
    Sample s = SampleOf(link, 20);
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.offset, 14);
    EXPECT_EQ(s.sum, 14);
    EXPECT_EQ(s.size, 6);

    // Code 5 is below the link's size of six, so the bad-offset rule for regular files applies
    // here too.
    Sample shortCode = SampleOf(link, 5);
    EXPECT_EQ(shortCode.rc, QLIB_ERR_BAD_OFFSET);
    EXPECT_EQ(shortCode.offset, 5);
    EXPECT_EQ(shortCode.sum, kUntouched);

    // A random start stays below the link's size and again comes back as the sum.
    Sample random = SampleOf(link, -1);
    EXPECT_EQ(random.rc, 0);
    EXPECT_GE(random.offset, 0);
    EXPECT_LT(random.offset, 6);
    EXPECT_EQ(random.sum, random.offset);
}

TEST(SampleGet, FilesWithoutContentHaveFixedSums)
{
    testkit::TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = dir.file("sock");
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr was zeroed, so requiring the path to be shorter than sun_path keeps a terminating null
    // after the copy.
    ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
    socketPath.copy(addr.sun_path, socketPath.size());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Closing the socket leaves its file in the directory, and that file is what gets sampled.
    close(sock);

    struct Row {
        std::string path;
        Sample expected;
    } rows[] = {
        {"/dev/null", {0, 130, 1814, 0}},
        {fifo, {0, 51, 1824, 0}},
        {socketPath, {0, 0, 2767, 0}},
    };
    // Each kind gets its own fixed offset and sum with size 0, whatever the code, as -1, 0 and 99
    // show. The socket's pair equals that of an empty regular file.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        for (int code : {-1, 0, 99}) {
            Sample s = SampleOf(row.path, code);
            EXPECT_EQ(s.rc, 0);
            EXPECT_EQ(s.offset, row.expected.offset);
            EXPECT_EQ(s.sum, row.expected.sum);
            EXPECT_EQ(s.size, row.expected.size);
        }
    }
}

TEST(SampleGet, BlockDeviceHasFixedSum)
{
    // Making a block device node needs root, so other users skip instead of failing.
    if (geteuid() != 0)
        GTEST_SKIP() << "making a device node needs root";
    testkit::TempDir dir;
    const std::string node = dir.file("blk");
    // A loop device's numbers; the node is never opened.
    ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
    // A block device also gets a fixed pair, different from the one for the character device
    // /dev/null.
    Sample s = SampleOf(node, -1);
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.offset, 117);
    EXPECT_EQ(s.sum, 2552);
    EXPECT_EQ(s.size, 0);
}

// Sizes beyond the 32-bit fields fail cleanly instead of being read as negative or zero.
TEST(SampleGet, SizeBeyondTwoGigabytesFails)
{
    testkit::TempDir dir;
    const std::string path = dir.file("sparse");
    // The file is only ever sized with ftruncate, so it stays sparse and no gigabytes are written.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    struct Row {
        off_t size;
        int rc;
    } rows[] = {
        {INT32_MAX, 0},
        {off_t(INT32_MAX) + 1, QLIB_ERR_STAT_FAILED},  // low 32 bits negative
        {off_t(1) << 32, QLIB_ERR_STAT_FAILED},        // low 32 bits zero
        {(off_t(1) << 32) + 10, QLIB_ERR_STAT_FAILED}, // low 32 bits a plausible size
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.size);
        ASSERT_EQ(ftruncate(fd, row.size), 0);
        Sample s = SampleOf(path, -1);
        EXPECT_EQ(s.rc, row.rc);
        if (row.rc == 0) {
            EXPECT_EQ(s.size, INT32_MAX);
            EXPECT_EQ(s.sum, 0); // a hole reads as zeros
        } else {
            // The code -1 is left in offset when the size is refused, and sum and size are not
            // written either.
            EXPECT_EQ(s.offset, -1);
            EXPECT_EQ(s.sum, kUntouched);
            EXPECT_EQ(s.size, kUntouched);
        }
    }
    close(fd);
}

TEST(SampleGet, FailuresLeaveOutputsAndLastErrorAlone)
{
    testkit::TempDir dir;
    int offset = 4, sum = kUntouched, size = kUntouched;
    // The last error is seeded with a sentinel, so the checks at the end show that none of the
    // failing calls records an error.
    QLIBCErrorSet(0x1234, "sentinel", -5);
    EXPECT_EQ(QLIBCChecksumSampleGet(dir.file("missing").c_str(), &offset, &sum, &size),
              QLIB_ERR_STAT_FAILED);
    // An empty path fails at the stat, like a missing file, not as a bad parameter.
    EXPECT_EQ(QLIBCChecksumSampleGet("", &offset, &sum, &size), QLIB_ERR_STAT_FAILED);
    EXPECT_EQ(offset, 4);
    EXPECT_EQ(sum, kUntouched);
    EXPECT_EQ(size, kUntouched);

    // Each null output pointer is refused even though /dev/null itself would sample without error.
    EXPECT_EQ(QLIBCChecksumSampleGet(nullptr, &offset, &sum, &size), QLIB_ERR_BAD_PARAMETERS);
    EXPECT_EQ(QLIBCChecksumSampleGet("/dev/null", nullptr, &sum, &size), QLIB_ERR_BAD_PARAMETERS);
    EXPECT_EQ(QLIBCChecksumSampleGet("/dev/null", &offset, nullptr, &size),
              QLIB_ERR_BAD_PARAMETERS);
    EXPECT_EQ(QLIBCChecksumSampleGet("/dev/null", &offset, &sum, nullptr), QLIB_ERR_BAD_PARAMETERS);
    EXPECT_EQ(offset, 4);
    EXPECT_EQ(sum, kUntouched);
    EXPECT_EQ(size, kUntouched);
    EXPECT_EQ(QLIBCErrorGetCode(), 0x1234);
    EXPECT_STREQ(QLIBCErrorGetFile(), "sentinel");
}

TEST(CrcCompare, MissingArgumentsFailBeforeReadingTheScratchFile)
{
    // Both calls fail on their arguments alone, so they can run here without the sandbox.
    EXPECT_EQ(QLIBCChecksumCrcCompare(nullptr, "12"), QLIB_ERR_BAD_PARAMETERS);
    EXPECT_EQ(QLIBCChecksumCrcCompare("123", nullptr), QLIB_ERR_BAD_PARAMETERS);
}

} // namespace
