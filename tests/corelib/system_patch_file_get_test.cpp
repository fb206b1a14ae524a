/*
 * Tests QLIBCSystemPatchFileGet, which copies the names of a directory's regular files, all but
 * six fixed names, into the caller's array of 64-byte slots and reports how many it stored. List
 * runs every call into a buffer one slot larger than needed, filled with a marker byte, and
 * afterwards checks that nothing at or past cbArray changed, so an array that runs out of whole
 * slots must end the listing with -7 without writing past it. Refusals, -1 for bad arguments and
 * -5 for a directory that cannot be opened, leave the count as it was.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "qlibc.h"
#include "testkit.hpp"

namespace {

// Bytes per slot, so the longest name stored is 63 characters plus its NUL.
constexpr int kSlot = 64;
// Names the lister leaves out; they are matched exactly, as the case and suffix variants in the
// first test show.
const char *const kExcluded[] = {"hda1.tgz",      "indexdb.txz",  "qelthdpack_img.txz",
                                 "checksum.qelt", "Qeltrava.sig", "RedBoot.msys"};

void Touch(const testkit::TempDir &dir, const std::string &name)
{
    testkit::WriteFile(dir.file(name), "x");
}

// Lists dir into an array of `slots` slots followed by a canary slot; the canary must survive.
struct Listing {
    int result;
    int count;
    std::set<std::string> names;
    bool canaryIntact;
};

Listing List(const testkit::TempDir &dir, int cbArray, int slots)
{
    // One slot more than the array, so bytes past cbArray exist to be checked; all start as 0x5a,
    // which none of the names written here contain.
    std::vector<char> mem(static_cast<size_t>(slots + 1) * kSlot, '\x5a');
    auto *array = reinterpret_cast<char(*)[kSlot]>(mem.data());
    Listing l{};
    // -99 is never a valid count, so it shows whether the call wrote the count at all.
    l.count = -99;
    l.result = QLIBCSystemPatchFileGet(dir.path().c_str(), array, cbArray, &l.count);
    for (int i = 0; i < std::max(l.count, 0); ++i)
        l.names.insert(array[i]);
    // A negative cbArray guards the buffer from its first byte.
    const size_t guard = static_cast<size_t>(std::max(cbArray, 0));
    l.canaryIntact = std::all_of(mem.begin() + static_cast<long>(guard), mem.end(),
                                 [](char c) { return c == '\x5a'; });
    return l;
}

TEST(SystemPatchFileGet, ListsRegularFilesButTheExcludedOnes)
{
    testkit::TempDir dir;
    for (const char *n : kExcluded)
        Touch(dir, n);
    Touch(dir, "updater");
    Touch(dir, "VERSION");
    Touch(dir, "HDA1.TGZ"); // exclusion is case-sensitive
    Touch(dir, "hda1.tgz.bak");
    // A symbolic link to a regular file, a directory and a FIFO: none of them is listed, so the
    // count stays 4.
    ASSERT_EQ(symlink("updater", dir.file("link").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("packages").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);

    Listing l = List(dir, 2048, 32);
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.count, 4);
    EXPECT_EQ(l.names, (std::set<std::string>{"updater", "VERSION", "HDA1.TGZ", "hda1.tgz.bak"}));
}

TEST(SystemPatchFileGet, EmptyAndOnlyExcluded)
{
    testkit::TempDir dir;
    Listing l = List(dir, 2048, 32);
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.count, 0);
    for (const char *n : kExcluded)
        Touch(dir, n);
    l = List(dir, 2048, 32);
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.count, 0);
}

struct FillCase {
    const char *name;
    int files;
    int cbArray;
    int result;
    int count;
};

void PrintTo(const FillCase &c, std::ostream *os)
{
    *os << c.name;
}

class SystemPatchFileFill : public ::testing::TestWithParam<FillCase> {};

TEST_P(SystemPatchFileFill, NeverWritesPastTheArray)
{
    const FillCase &c = GetParam();
    testkit::TempDir dir;
    for (int i = 0; i < c.files; ++i)
        Touch(dir, "f" + std::to_string(i));
    // cbArray / 64 whole slots plus one: for 100 bytes that is 2 slots, 128 bytes, checked from
    // byte 100 on.
    Listing l = List(dir, c.cbArray, c.cbArray / kSlot + 1);
    EXPECT_EQ(l.result, c.result);
    EXPECT_EQ(l.count, c.count);
    EXPECT_EQ(l.names.size(), static_cast<size_t>(c.count));
    EXPECT_TRUE(l.canaryIntact) << "bytes at or past cbArray were written";
}

// 2048 bytes hold 32 slots, so a 33rd file ends the listing with -7 and count 32; 100 bytes hold
// one whole slot, so the second of 2 files overflows. 63 and -64 hold none, giving -7 with count
// 0: a negative size counts as no room, whereas a size of 0 is refused with -1 below.
INSTANTIATE_TEST_SUITE_P(Cases, SystemPatchFileFill,
                         ::testing::Values(FillCase{"ThirtyTwoFit", 32, 2048, 0, 32},
                                           FillCase{"ThirtyThreeOverflow", 33, 2048, -7, 32},
                                           // A partial slot is no room.
                                           FillCase{"PartialSlotUnused", 2, 100, -7, 1},
                                           FillCase{"LessThanOneSlot", 1, 63, -7, 0},
                                           FillCase{"NegativeSize", 1, -64, -7, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SystemPatchFileGet, NameLengthAtTheSlotLimit)
{
    testkit::TempDir dir;
    // 63 characters plus the NUL fill one slot exactly.
    const std::string longest(63, 'a');
    Touch(dir, longest);
    Listing l = List(dir, 2048, 32);
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.names, std::set<std::string>{longest});

    // One character more cannot be stored whole; the listing ends as for a full array.
    testkit::TempDir dir2;
    Touch(dir2, std::string(64, 'b'));
    // A single slot, so only the canary slot lies past cbArray.
    l = List(dir2, kSlot, 1);
    EXPECT_EQ(l.result, -7);
    EXPECT_EQ(l.count, 0);
    EXPECT_TRUE(l.canaryIntact);
}

TEST(SystemPatchFileGet, RefusalsLeaveTheCountAlone)
{
    testkit::TempDir dir;
    char array[2][kSlot];
    int count = 42;
    // A missing directory and an empty path both give -5.
    EXPECT_EQ(QLIBCSystemPatchFileGet(dir.file("missing").c_str(), array, sizeof array, &count),
              -5);
    EXPECT_EQ(QLIBCSystemPatchFileGet("", array, sizeof array, &count), -5);
    EXPECT_EQ(QLIBCSystemPatchFileGet(nullptr, array, sizeof array, &count), -1);
    EXPECT_EQ(QLIBCSystemPatchFileGet(dir.path().c_str(), nullptr, sizeof array, &count), -1);
    // A size of 0 is refused before any listing, unlike a negative one, which ends as a full array
    // with -7.
    EXPECT_EQ(QLIBCSystemPatchFileGet(dir.path().c_str(), array, 0, &count), -1);
    EXPECT_EQ(count, 42);
    EXPECT_EQ(QLIBCSystemPatchFileGet(dir.path().c_str(), array, sizeof array, nullptr), -1);

    // A sentinel code shows whether the -5 path writes the library's error record.
    QLIBCErrorSet(0x1234, "sentinel", 1);
    EXPECT_EQ(QLIBCSystemPatchFileGet(dir.file("missing").c_str(), array, sizeof array, &count),
              -5);
    EXPECT_EQ(QLIBCErrorGetCode(), 0x1234) << "records nothing";
}

} // namespace
