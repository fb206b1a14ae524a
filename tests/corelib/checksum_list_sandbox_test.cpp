// Verifications of checksum lists. They rewrite the fixed scratch file /tmp/cksum.tmp and run
// /usr/bin/cksum -o 3, so they run in the appliance sandbox, whose cksum stand-in hands the work
// to the machine's coreutils cksum. Lists that fail before any listed file is checksummed are
// here too: a fault that wrote the scratch file early would otherwise replace the machine's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <linux/loop.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "checksum_list_fixture.hpp"
#include "child.hpp"
#include "qlibc.h"
#include "sandbox.hpp"
#include "testkit.hpp"

namespace {

constexpr const char kScratch[] = "/tmp/cksum.tmp";
using sandbox::kCoreutilsCksum;
using Line = sandbox::ChecksumLine;

// The shared fixture, verified with the code under test.
class ListFixture : public sandbox::ChecksumListFixture {
  public:
    int Verify(int trailerRequired = 0) const
    {
        return QLIBCChecksumVerifyList(dir().c_str(), trailerRequired);
    }
};

// Lists that fail at their first line, before any listed file is checksummed.
struct EarlyCase {
    const char *name;
    std::string list;
    int bTrailerRequired;
    int rc;
};

void PrintTo(const EarlyCase &c, std::ostream *os)
{
    *os << c.name;
}

class VerifyListEarly : public ::testing::TestWithParam<EarlyCase> {};

TEST_P(VerifyListEarly, FailsWithItsCode)
{
    const EarlyCase &c = GetParam();
    testkit::TempDir dir;
    testkit::WriteFile(dir.file("checksum.qelt"), c.list);
    QLIBCErrorSet(0x1234, "sentinel", -5);
    EXPECT_EQ(QLIBCChecksumVerifyList(dir.path().c_str(), c.bTrailerRequired), c.rc);
    EXPECT_EQ(QLIBCErrorGetCode(), 0x1234);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyListEarly,
    ::testing::Values(
        EarlyCase{"EmptyList", "", 0, QLIB_ERR_CHECKSUM_MISMATCH},
        EarlyCase{"EmptyFirstLine", "\n", 0, QLIB_ERR_CHECKSUM_MISMATCH},
        EarlyCase{"CarriageReturnOnly", "\r\n", 0, QLIB_ERR_CHECKSUM_MISMATCH},
        EarlyCase{"AllBlankLine", " \t \n", 0, QLIB_ERR_CHECKSUM_MISMATCH},
        EarlyCase{"NulFirst", std::string("\0 1 f 1 1\n", 11), 0, QLIB_ERR_CHECKSUM_MISMATCH},
        EarlyCase{"CommentLine", "# comment\n", 0, QLIB_ERR_CHECKSUM_MISMATCH},
        EarlyCase{"TrailerOnly", "# Qeltcksum 0 0 0\n", 0, QLIB_ERR_CHECKSUM_MISMATCH},
        EarlyCase{"TrailerOnlyRequired", "#Qeltcksum 0 0 0\n", 1, QLIB_ERR_CHECKSUM_MISMATCH},
        EarlyCase{"FourFields", "123 4 f 8\n", 0, QLIB_ERR_CHECKSUM_MISMATCH},
        EarlyCase{"NoLineFeedFourFields", "123 4 f 8", 0, QLIB_ERR_CHECKSUM_MISMATCH},
        EarlyCase{"MissingFile", "123 4 missing 8 10\n", 0, QLIB_ERR_STAT_FAILED}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(VerifyList, MissingDirectoryArgument)
{
    EXPECT_EQ(QLIBCChecksumVerifyDir(nullptr), QLIB_ERR_EMPTY_PATH);
    EXPECT_EQ(QLIBCChecksumVerifyDir(""), QLIB_ERR_EMPTY_PATH);
    EXPECT_EQ(QLIBCChecksumVerifyList(nullptr, 0), QLIB_ERR_EMPTY_PATH);
    EXPECT_EQ(QLIBCChecksumVerifyList("", 1), QLIB_ERR_EMPTY_PATH);
}

TEST(VerifyList, ListThatCannotBeOpened)
{
    testkit::TempDir dir;
    EXPECT_EQ(QLIBCChecksumVerifyDir(dir.path().c_str()), QLIB_ERR_OPEN_FAILED);
    EXPECT_EQ(QLIBCChecksumVerifyDir(dir.file("missing").c_str()), QLIB_ERR_OPEN_FAILED);
}

// A list path cut to its buffer would name another file; it must not be read instead.
TEST(VerifyList, ListPathTooLongIsNotCut)
{
    testkit::TempDir dir;
    const std::string base = dir.path().string() + "/";
    const size_t joined = 256; // "<dir>/checksum.qelt" one byte over the 255 that fit
    const std::string longDir =
        base + std::string(joined - base.size() - std::strlen("/checksum.qelt"), 'd');
    ASSERT_EQ(longDir.size() + std::strlen("/checksum.qelt"), joined);
    ASSERT_EQ(mkdir(longDir.c_str(), 0755), 0);
    testkit::WriteFile(longDir + "/checksum.qelt", "\n");
    testkit::WriteFile(longDir + "/checksum.qel", "\n"); // what the cut path would name
    EXPECT_EQ(QLIBCChecksumVerifyDir(longDir.c_str()), QLIB_ERR_OPEN_FAILED);

    // One character shorter, the same directory layout is read (and fails on its empty line).
    const std::string fits = longDir.substr(0, longDir.size() - 1);
    ASSERT_EQ(mkdir(fits.c_str(), 0755), 0);
    testkit::WriteFile(fits + "/checksum.qelt", "\n");
    EXPECT_EQ(QLIBCChecksumVerifyDir(fits.c_str()), QLIB_ERR_CHECKSUM_MISMATCH);
}

// A list that is not a regular file is not read at all: a directory would fail only at its
// first read, a FIFO would hold the verification for good, a device never end.
TEST(VerifyList, ListThatIsNoRegularFileFailsAtOnce)
{
    testkit::TempDir dir;
    const std::string list = dir.file("checksum.qelt");
    ASSERT_EQ(mkdir(list.c_str(), 0755), 0);
    EXPECT_EQ(QLIBCChecksumVerifyDir(dir.path().c_str()), QLIB_ERR_OPEN_FAILED);
    ASSERT_EQ(rmdir(list.c_str()), 0);
    ASSERT_EQ(mkfifo(list.c_str(), 0644), 0);
    EXPECT_EQ(QLIBCChecksumVerifyDir(dir.path().c_str()), QLIB_ERR_OPEN_FAILED);
    ASSERT_EQ(unlink(list.c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", list.c_str()), 0);
    EXPECT_EQ(QLIBCChecksumVerifyDir(dir.path().c_str()), QLIB_ERR_OPEN_FAILED);
}

struct PassCase {
    const char *name;
    std::function<std::string(const ListFixture &)> list;
    int trailerRequired;
    int rc;
};

void PrintTo(const PassCase &c, std::ostream *os)
{
    *os << c.name;
}

class VerifyWholeList : public ::testing::TestWithParam<PassCase> {};

TEST_P(VerifyWholeList, AnswersForTheWholeList)
{
    const PassCase &c = GetParam();
    ListFixture fx;
    fx.AddEveryKind();
    fx.WriteList(c.list(fx));
    QLIBCErrorSet(0x1234, "sentinel", -5);
    EXPECT_EQ(fx.Verify(c.trailerRequired), c.rc);
    EXPECT_EQ(QLIBCErrorGetCode(), 0x1234);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyWholeList,
    ::testing::Values(
        PassCase{"NoTrailer", [](auto &fx) { return fx.Body(); }, 0, 0},
        PassCase{"NoTrailerButRequired", [](auto &fx) { return fx.Body(); }, 1,
                 QLIB_ERR_CHECKSUM_MISMATCH},
        PassCase{"Trailer", [](auto &fx) { return fx.Body() + fx.Trailer() + "\n"; }, 0, 0},
        PassCase{"TrailerRequired", [](auto &fx) { return fx.Body() + fx.Trailer() + "\n"; }, 1, 0},
        PassCase{"TrailerWithoutLineFeed", [](auto &fx) { return fx.Body() + fx.Trailer(); }, 1, 0},
        PassCase{"TagRightAfterHash", [](auto &fx) { return fx.Body() + fx.Trailer("") + "\n"; }, 1,
                 0},
        PassCase{"TagAfterTab", [](auto &fx) { return fx.Body() + fx.Trailer("\t") + "\n"; }, 1, 0},
        PassCase{"TrailerNumbersWithLeadingZeros",
                 [](auto &fx) {
                     std::string t = fx.Trailer();
                     for (size_t at = t.find(' ', 3); at != std::string::npos;
                          at = t.find(' ', at + 2))
                         t.insert(at + 1, "0");
                     return fx.Body() + t + "\n";
                 },
                 1, 0},
        PassCase{
            "LinesAfterTrailerAreNotRead",
            [](auto &fx) { return fx.Body() + fx.Trailer() + "\n\nmalformed\n0 0 missing 1 1\n"; },
            0, 0},
        PassCase{"CrLfLineEnds", [](auto &fx) { return fx.Body("\r\n") + fx.Trailer() + "\r\n"; },
                 1, 0},
        PassCase{"BlanksAroundFields",
                 [](auto &fx) {
                     std::string body;
                     for (const Line &l : fx.lines)
                         body += " \t" + l.crc + "\t " + l.size + "  " + l.path + "\t" + l.offset +
                                 " " + l.sum + " \tignored words\n";
                     return body;
                 },
                 0, 0},
        PassCase{"WrongTrailerSize",
                 [](auto &fx) {
                     std::string t = fx.Trailer();
                     return fx.Body() + t.insert(t.find("Qeltcksum ") + 10, "1") + "\n";
                 },
                 0, QLIB_ERR_CHECKSUM_MISMATCH},
        PassCase{"TrailerOrderMatters",
                 [](auto &fx) {
                     // sums and sizes swapped
                     uint32_t sizes = 0, offsets = 0, sums = 0;
                     for (const Line &l : fx.lines) {
                         sizes += std::stoul(l.size);
                         offsets += std::stoul(l.offset);
                         sums += std::stoul(l.sum);
                     }
                     return fx.Body() + "# Qeltcksum " + std::to_string(sums) + " " +
                            std::to_string(offsets) + " " + std::to_string(sizes) + "\n";
                 },
                 0, QLIB_ERR_CHECKSUM_MISMATCH},
        PassCase{"TrailerMissingANumber",
                 [](auto &fx) {
                     std::string t = fx.Trailer();
                     return fx.Body() + t.substr(0, t.rfind(' ')) + "\n";
                 },
                 0, QLIB_ERR_CHECKSUM_MISMATCH},
        PassCase{"TrailerWithOtherTag",
                 [](auto &fx) {
                     std::string t = fx.Trailer();
                     return fx.Body() + t.replace(t.find("Qeltcksum"), 9, "QeltCksum") + "\n";
                 },
                 0, QLIB_ERR_CHECKSUM_MISMATCH},
        PassCase{"CommentBetweenLines", [](auto &fx) { return "# comment\n" + fx.Body(); }, 0,
                 QLIB_ERR_CHECKSUM_MISMATCH},
        PassCase{"CommentAfterLines", [](auto &fx) { return fx.Body() + "# comment\n"; }, 0,
                 QLIB_ERR_CHECKSUM_MISMATCH},
        PassCase{"EmptyLineAfterLines", [](auto &fx) { return fx.Body() + "\n"; }, 0,
                 QLIB_ERR_CHECKSUM_MISMATCH},
        PassCase{"BlankLineAfterLines", [](auto &fx) { return fx.Body() + "  \n"; }, 0,
                 QLIB_ERR_CHECKSUM_MISMATCH},
        PassCase{"FourFieldsAfterLines",
                 [](auto &fx) {
                     const Line &l = fx.lines.front();
                     return fx.Body() + l.crc + " " + l.size + " " + l.path + " " + l.offset + "\n";
                 },
                 0, QLIB_ERR_CHECKSUM_MISMATCH}),
    [](const auto &info) { return std::string(info.param.name); });

// One case per way a directory can differ from its list, each in the middle of a list that
// otherwise verifies, with the code the verification must end with.
struct FaultCase {
    const char *name;
    std::function<void(ListFixture &)> spoil;
    int rc;
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
}

class VerifyFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(VerifyFault, EndsWithItsCode)
{
    const FaultCase &c = GetParam();
    ListFixture fx;
    fx.AddEveryKind();
    ASSERT_NO_FATAL_FAILURE(c.spoil(fx));
    fx.WriteList(fx.Body());
    EXPECT_EQ(fx.Verify(), c.rc);
}

void FlipByte(ListFixture &fx, const std::string &name, int at)
{
    std::string contents = testkit::ReadFile(fx.file(name));
    contents[at] = static_cast<char>(contents[at] ^ 0xFF);
    testkit::WriteFile(fx.file(name), contents);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyFault,
    ::testing::Values(
        FaultCase{"ByteFlippedInWindow",
                  [](auto &fx) { FlipByte(fx, "f4096", fx.WindowOf("f4096") + 1); },
                  QLIB_ERR_CHECKSUM_MISMATCH},
        // Same size, same window: only the CRC can see it.
        FaultCase{"ByteFlippedOutsideWindow",
                  [](auto &fx) { FlipByte(fx, "f4096", fx.WindowOf("f4096") >= 4 ? 0 : 4095); },
                  QLIB_ERR_CHECKSUM_MISMATCH},
        FaultCase{"TruncatedByOneByte",
                  [](auto &fx) { ASSERT_EQ(truncate(fx.file("f4096").c_str(), 4095), 0); },
                  QLIB_ERR_CHECKSUM_MISMATCH},
        // The recorded window now lies far past the end, even once moved back.
        FaultCase{"TruncatedBeforeTheWindow",
                  [](auto &fx) { ASSERT_EQ(truncate(fx.file("f4096").c_str(), 100), 0); },
                  QLIB_ERR_READ_FAILED},
        FaultCase{"Extended",
                  [](auto &fx) {
                      // Window start 0 would read as a code below the size instead.
                      ASSERT_GT(fx.WindowOf("f4096"), 0);
                      ASSERT_EQ(truncate(fx.file("f4096").c_str(), 4097), 0);
                  },
                  QLIB_ERR_CHECKSUM_MISMATCH},
        FaultCase{"Missing", [](auto &fx) { ASSERT_EQ(unlink(fx.file("f10").c_str()), 0); },
                  QLIB_ERR_STAT_FAILED},
        FaultCase{"LinkOfOtherLength",
                  [](auto &fx) {
                      ASSERT_EQ(unlink(fx.file("link").c_str()), 0);
                      ASSERT_EQ(symlink("targets", fx.file("link").c_str()), 0);
                  },
                  QLIB_ERR_CHECKSUM_MISMATCH},
        FaultCase{"DeviceInPlaceOfFile",
                  [](auto &fx) {
                      ASSERT_EQ(unlink(fx.file("f0").c_str()), 0);
                      ASSERT_EQ(mknod(fx.file("f0").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
                  },
                  QLIB_ERR_CHECKSUM_MISMATCH},
        FaultCase{"FifoInPlaceOfDevice",
                  [](auto &fx) {
                      ASSERT_EQ(unlink(fx.file("chr").c_str()), 0);
                      ASSERT_EQ(mkfifo(fx.file("chr").c_str(), 0600), 0);
                  },
                  QLIB_ERR_CHECKSUM_MISMATCH},
        FaultCase{"WrongCrc", [](auto &fx) { fx.LineOf("f10").crc += "1"; },
                  QLIB_ERR_CHECKSUM_MISMATCH},
        FaultCase{"WrongSum",
                  [](auto &fx) {
                      fx.LineOf("f10").sum = std::to_string(std::stoi(fx.LineOf("f10").sum) + 1);
                  },
                  QLIB_ERR_CHECKSUM_MISMATCH},
        // The size field is a number for the spot sum and text for the CRC line.
        FaultCase{"SizeWithLeadingZero", [](auto &fx) { fx.LineOf("f10").size = "010"; },
                  QLIB_ERR_CHECKSUM_MISMATCH},
        FaultCase{"OffsetCodeBelowSize", [](auto &fx) { fx.LineOf("f10").offset = "9"; },
                  QLIB_ERR_BAD_OFFSET},
        FaultCase{"LinkCodeBelowLength", [](auto &fx) { fx.LineOf("link").offset = "5"; },
                  QLIB_ERR_BAD_OFFSET},
        // A 16-character field is cut at 15; its last character becomes the size field and
        // the real size is taken as the path.
        FaultCase{"OverlongField", [](auto &fx) { fx.LineOf("f10").crc = "1234567890123456"; },
                  QLIB_ERR_STAT_FAILED},
        FaultCase{"MalformedLine",
                  [](auto &fx) {
                      fx.lines.insert(fx.lines.begin() + 3, Line{"1", "2", "f1", "", ""});
                  },
                  QLIB_ERR_CHECKSUM_MISMATCH},
        // The command succeeds on a directory; the verification must not rely on it failing.
        FaultCase{"ListedDirectory",
                  [](auto &fx) {
                      fx.lines.insert(fx.lines.begin() + 3, Line{"0", "0", "sub", "7", "2767"});
                  },
                  QLIB_ERR_SYSTEM_FAILED},
        FaultCase{"ListedSocket",
                  [](auto &fx) {
                      int sock = socket(AF_UNIX, SOCK_STREAM, 0);
                      ASSERT_GE(sock, 0);
                      sockaddr_un addr{};
                      addr.sun_family = AF_UNIX;
                      std::string path = fx.file("sock");
                      ASSERT_LT(path.size(), sizeof addr.sun_path);
                      path.copy(addr.sun_path, path.size());
                      ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
                      close(sock);
                      fx.lines.insert(fx.lines.begin() + 3, Line{"0", "0", "sock", "7", "2767"});
                  },
                  QLIB_ERR_SYSTEM_FAILED},
        FaultCase{"FirstFailingLineDecides",
                  [](auto &fx) {
                      fx.lines.insert(fx.lines.begin() + 2, Line{"0", "0", "gone", "0", "0"});
                      fx.lines.insert(fx.lines.begin() + 3, Line{"0", "0", "sub", "7", "2767"});
                  },
                  QLIB_ERR_STAT_FAILED}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(VerifyList, RunsTheCommandOnRegularFilesOnly)
{
    ListFixture fx;
    fx.AddEveryKind();
    fx.WriteList(fx.Body());
    ASSERT_EQ(fx.Verify(), 0);
    std::vector<std::vector<std::string>> expected, got;
    const std::set<std::string> regular = {"f0", "f1",  "f2",    "f3",
                                           "f4", "f10", "f4096", "sub/nested"};
    for (const Line &l : fx.lines)
        if (regular.count(l.path))
            expected.push_back({"-o", "3", "--", fx.file(l.path)});
    for (const sandbox::Call &call : sandbox::Calls())
        if (call.program == "/usr/bin/cksum")
            got.push_back(call.args);
    EXPECT_EQ(got, expected);
}

TEST(VerifyList, CommandThatFailsFailsTheList)
{
    // A file the command cannot read: the verification runs as an unprivileged user.
    ListFixture fx;
    fx.AddFile("readable", "abcdef");
    fx.AddFile("secret", "ghijkl");
    ASSERT_EQ(chmod(fx.file("secret").c_str(), 0600), 0);
    ASSERT_EQ(chmod(fx.dir().c_str(), 0755), 0);
    fx.WriteList(fx.Body());
    const std::string rc = testkit::AsUser(
        65534, 65534, [&fx] { return std::to_string(QLIBCChecksumVerifyDir(fx.dir().c_str())); });
    EXPECT_EQ(rc, std::to_string(QLIB_ERR_SYSTEM_FAILED));
}

// The totals wrap at 32 bits like the target's; a trailer holding the true sums does not match.
TEST(VerifyList, TrailerTotalsWrap)
{
    ListFixture fx;
    fx.AddLink("a", "target", 2000000000);
    fx.AddLink("b", "target", 2000000000);
    const std::string wrapped = "# Qeltcksum 12 -294967296 -294967308\n";
    ASSERT_EQ(fx.Trailer() + "\n", wrapped);
    fx.WriteList(fx.Body() + wrapped);
    EXPECT_EQ(fx.Verify(1), 0);
    fx.WriteList(fx.Body() + "# Qeltcksum 12 4000000000 3999999988\n");
    EXPECT_EQ(fx.Verify(1), QLIB_ERR_CHECKSUM_MISMATCH);
}

// Lines are read 511 bytes at a time: a longer line goes on as a line of its own.
TEST(VerifyList, LongLinesAreReadInParts)
{
    ListFixture fx;
    fx.AddFile("a", "0123456789");
    fx.AddFile("b", "abcdefghij");
    const std::string a = fx.lines[0].Text(), b = fx.lines[1].Text();
    auto padded = [](const std::string &text, size_t length) {
        return text + std::string(length - text.size(), ' ');
    };

    fx.WriteList(padded(a, 510) + "\n");
    EXPECT_EQ(fx.Verify(), 0);
    // The line feed is read alone, as an empty line.
    fx.WriteList(padded(a, 511) + "\n");
    EXPECT_EQ(fx.Verify(), QLIB_ERR_CHECKSUM_MISMATCH);
    // What follows the first 511 bytes is verified as a line of its own.
    fx.WriteList(padded(a, 511) + b + "\n");
    EXPECT_EQ(fx.Verify(), 0);
    fx.WriteList(padded(a, 511) + "x\n");
    EXPECT_EQ(fx.Verify(), QLIB_ERR_CHECKSUM_MISMATCH);
}

// A path cut to its buffer would name another file whose line verifies; it must fail instead.
TEST(VerifyList, ListedPathTooLongIsNotCut)
{
    ListFixture fx;
    const size_t room = 255 - fx.dir().size() - 1; // the longest path that still fits
    ASSERT_GT(room, 20u);
    ASSERT_LT(room + 10, 256u);
    const std::string shortName(room, 'p');
    fx.AddFile(shortName, "contents");
    fx.WriteList(fx.Body());
    ASSERT_EQ(fx.Verify(), 0);
    fx.lines[0].path = shortName + "0123456789";
    fx.WriteList(fx.Body());
    EXPECT_EQ(fx.Verify(), QLIB_ERR_STAT_FAILED);
}

TEST(VerifyList, ScratchFileHoldsTheLastLinesText)
{
    ListFixture fx;
    fx.AddFile("a", "0123456789");
    fx.AddLink("link", "target", 6);
    fx.WriteList(fx.Body());
    ASSERT_EQ(fx.Verify(), 0);
    EXPECT_EQ(sandbox::ReadFile(kScratch), "0 6\n");

    fx.WriteList(fx.lines[1].Text() + "\n" + fx.lines[0].Text() + "\n");
    ASSERT_EQ(fx.Verify(), 0);
    sandbox::RunResult r = sandbox::RunProgram({kCoreutilsCksum, fx.file("a")});
    EXPECT_EQ(sandbox::ReadFile(kScratch), r.out);
}

TEST(VerifyList, ScratchFileIsNotFollowedOrReused)
{
    ListFixture fx;
    fx.AddFile("a", "0123456789");
    fx.WriteList(fx.Body());
    sandbox::WriteFile("/tmp/victim", "keep me\n");

    ASSERT_EQ(symlink("/tmp/victim", kScratch), 0);
    ASSERT_EQ(fx.Verify(), 0);
    EXPECT_EQ(sandbox::ReadFile("/tmp/victim"), "keep me\n");

    // A file another user made under the name, which that user could rewrite in between.
    ASSERT_EQ(unlink(kScratch), 0);
    sandbox::WriteFile(kScratch, "forged\n", 0666);
    ASSERT_EQ(chown(kScratch, 65534, 65534), 0);
    ASSERT_EQ(fx.Verify(), 0);
    struct stat st;
    ASSERT_EQ(lstat(kScratch, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0022, 0u);
}

// A directory given as a relative name that begins with "-" is passed to cksum as a file,
// never as an option.
TEST(VerifyList, DirectoryBeginningWithADashIsAName)
{
    ASSERT_EQ(chdir("/volume1"), 0);
    sandbox::WriteFile("/volume1/-o/a", "0123456789");
    sandbox::RunResult r = sandbox::RunProgram({kCoreutilsCksum, "/volume1/-o/a"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string crc = r.out.substr(0, r.out.find(' '));
    // The spot sum of the window at 0 ("0123"), offset code 10 for a 10-byte file.
    sandbox::WriteFile("/volume1/-o/checksum.qelt", crc + " 10 a 10 198\n");
    EXPECT_EQ(QLIBCChecksumVerifyDir("-o"), 0);
    std::vector<std::vector<std::string>> got;
    for (const sandbox::Call &call : sandbox::Calls())
        if (call.program == "/usr/bin/cksum")
            got.push_back(call.args);
    EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"-o", "3", "--", "-o/a"}}));
}

TEST(VerifyList, MissingDirectoryTouchesNothing)
{
    EXPECT_EQ(QLIBCChecksumVerifyDir(""), QLIB_ERR_EMPTY_PATH);
    EXPECT_EQ(QLIBCChecksumVerifyDir(nullptr), QLIB_ERR_EMPTY_PATH);
    struct stat st;
    EXPECT_NE(lstat(kScratch, &st), 0);
    EXPECT_TRUE(sandbox::Calls().empty());
}

// What debugfs says is the physical block of a file's logical block in an ext2 image; -1 when
// it says nothing of the kind.
long PhysicalBlock(const std::string &image, const std::string &file, long logical)
{
    sandbox::RunResult r = sandbox::RunProgram(
        {"debugfs", "-R", "bmap " + file + " " + std::to_string(logical), image});
    try {
        return r.exitCode == 0 ? std::stol(r.out) : -1;
    } catch (const std::exception &) {
        return -1;
    }
}

// A list read that fails after the list was opened, past lines that verify: the verification
// must not take the lines it read for the whole list. The list lies on ext2 on a loop device
// whose capacity is then cut below the block that holds its second page: that page reads with
// EIO, while the first page, the inodes and the listed file stay readable.
TEST(VerifyList, ListThatCannotBeReadToItsEndFails)
{
    SANDBOX_REQUIRED();
    const long page = ::sysconf(_SC_PAGESIZE);
    ASSERT_GT(page, 0);
    sandbox::ChecksumListFixture lines;
    lines.AddFile("a", lines.RandomBytes(64));
    const std::string line = lines.lines.front().Text();
    // The first page: lines of the file, each padded with blanks after its fields to at most
    // 510 characters, so that it is read whole; the second: a line whose file is missing.
    const long count = page / 500 + 1;
    std::string firstPage;
    for (long i = 0; i < count; ++i) {
        const size_t length = static_cast<size_t>(page / count + (i < page % count ? 1 : 0));
        ASSERT_LT(line.size() + 1, length);
        ASSERT_LE(length, 511u);
        firstPage += line + std::string(length - line.size() - 1, ' ') + "\n";
    }
    ASSERT_EQ(firstPage.size(), static_cast<size_t>(page));
    const std::string list = firstPage + "0 0 gone 0 0\n";

    const std::string image = sandbox::MakeExt2Image(
        {{"a", testkit::ReadFile(lines.file("a"))}, {"checksum.qelt", list}}, 2048);
    sandbox::BlockDevice dev("sdb1", image);
    const std::string mnt = "/volume1";
    auto mountList = [&] {
        ASSERT_EQ(::mount(dev.path().c_str(), mnt.c_str(), "ext2", MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
    };
    ASSERT_NO_FATAL_FAILURE(mountList());
    struct statvfs fs;
    ASSERT_EQ(::statvfs(mnt.c_str(), &fs), 0);
    const long block = static_cast<long>(fs.f_bsize);
    ASSERT_EQ(page % block, 0);
    // Everything read before the second page must lie below the cut.
    const long cut = PhysicalBlock(image, "/checksum.qelt", page / block);
    ASSERT_GT(cut, 0);
    long below = PhysicalBlock(image, "/", 0);
    below = std::max(below, PhysicalBlock(image, "/a", 0));
    for (long i = 0; i < page / block; ++i)
        below = std::max(below, PhysicalBlock(image, "/checksum.qelt", i));
    ASSERT_GT(below, 0);
    ASSERT_LT(below, cut) << "the image holds what the first page needs past its second page";

    // Read whole, the second page fails on its line.
    EXPECT_EQ(QLIBCChecksumVerifyDir(mnt.c_str()), QLIB_ERR_STAT_FAILED);
    // Unmounted, the file system leaves no page of the list in memory.
    ASSERT_EQ(::umount(mnt.c_str()), 0);

    ASSERT_NO_FATAL_FAILURE(mountList());
    const int loop = ::open(dev.loopPath().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(loop, 0) << std::strerror(errno);
    loop_info64 info{};
    int rc = ::ioctl(loop, LOOP_GET_STATUS64, &info);
    if (rc == 0) {
        info.lo_sizelimit = static_cast<__u64>(cut * block);
        rc = ::ioctl(loop, LOOP_SET_STATUS64, &info);
    }
    const int err = errno;
    uint64_t bytes = 0;
    const int sized = ::ioctl(loop, BLKGETSIZE64, &bytes);
    ::close(loop);
    ASSERT_EQ(rc, 0) << std::strerror(err);
    ASSERT_EQ(sized, 0);
    ASSERT_EQ(bytes, static_cast<uint64_t>(cut * block));

    const size_t calls = sandbox::Calls().size();
    EXPECT_EQ(QLIBCChecksumVerifyDir(mnt.c_str()), QLIB_ERR_READ_FAILED);
    // Every line of the first page was verified before the read failed.
    EXPECT_EQ(sandbox::Calls().size() - calls, static_cast<size_t>(count));
    ::umount(mnt.c_str());
}

struct CompareCase {
    const char *name;
    std::string scratch;
    const char *crc;
    const char *size;
    int rc;
};

void PrintTo(const CompareCase &c, std::ostream *os)
{
    *os << c.name;
}

class CrcCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CrcCompare, ComparesTheFirstLine)
{
    const CompareCase &c = GetParam();
    sandbox::WriteFile(kScratch, c.scratch);
    EXPECT_EQ(QLIBCChecksumCrcCompare(c.crc, c.size), c.rc);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrcCompare,
    ::testing::Values(
        CompareCase{"Equal", "3015617425 6 /x/a\n", "3015617425", "6", 0},
        CompareCase{"TwoFieldsOnly", "0 6\n", "0", "6", 0},
        CompareCase{"LeadingBlanks", " \t0 6\n", "0", "6", 0},
        CompareCase{"NoLineFeed", "0 6", "0", "6", 0}, CompareCase{"CrLf", "0 6\r\n", "0", "6", 0},
        CompareCase{"OnlyFirstLineCounts", "1 1\n0 6\n", "0", "6", QLIB_ERR_CHECKSUM_MISMATCH},
        CompareCase{"OtherCrc", "3015617425 6 a\n", "3015617424", "6", QLIB_ERR_CHECKSUM_MISMATCH},
        CompareCase{"SizeComparedAsText", "0 12\n", "0", "012", QLIB_ERR_CHECKSUM_MISMATCH},
        CompareCase{"FieldCutAtFifteen", "1234567890123456 6\n", "1234567890123456", "6",
                    QLIB_ERR_CHECKSUM_MISMATCH},
        CompareCase{"OneField", "0\n", "0", "", QLIB_ERR_CHECKSUM_MISMATCH},
        CompareCase{"EmptyLine", "\n0 6\n", "0", "6", QLIB_ERR_CHECKSUM_MISMATCH},
        CompareCase{"EmptyFile", "", "0", "6", QLIB_ERR_CHECKSUM_MISMATCH}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CrcCompareFile, MissingOrLinkedScratchCannotBeOpened)
{
    EXPECT_EQ(QLIBCChecksumCrcCompare("0", "6"), QLIB_ERR_OPEN_FAILED);
    sandbox::WriteFile("/tmp/elsewhere", "0 6\n");
    ASSERT_EQ(symlink("/tmp/elsewhere", kScratch), 0);
    EXPECT_EQ(QLIBCChecksumCrcCompare("0", "6"), QLIB_ERR_OPEN_FAILED);
}

} // namespace
