/*
 * Runs qelt::FSPathEnumFrom over a mount table written to a temporary file, QELTFSPathEnum over
 * the live table, and the failure paths of both. Each table case pre-seeds the list with
 * "earlier", so the results must be appended after existing items in table order, and list.Check
 * then validates the list. The failure tests cover absent list arguments, an unreadable table and
 * an append that cannot grow the list. The allocation test runs in a forked child under an
 * address-space limit, so the limit cannot reach the test runner.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../../systemlib/fs_mount_table.hpp"
#include "list_check.hpp"
#include "qelt.h"
#include "testkit.hpp"

namespace {

// The table mixes read-write, read-only and "defaults" entries with two aufs mounts and /volume1
// twice. No case expects an aufs mount point, and the duplicate /volume1 is always listed twice.
// /volume3 has neither "rw" nor "ro" among its options, so it appears only under mask 0.
const char *const kTable = "/dev/md2 /volume1 ext4 rw,relatime 0 0\n"
                           "/dev/md3 /volume10 btrfs ro,relatime 0 0\n"
                           "/dev/sdq1 /volumeUSB1/usbshare vfat rw,noatime 0 0\n"
                           "none /volume2 aufs rw 0 0\n"
                           "/dev/md2 /volume1.snap_2 ext4 ro 0 0\n"
                           "tmpfs /tmp tmpfs rw,nosuid 0 0\n"
                           "odd /volume3 ext4 defaults 0 0\n"
                           "/dev/md4 /volume1 ext4 rw 0 0\n"
                           "none /vol aufs ro 0 0\n";

// With hasFilter false a null filter is passed. With hasFilter true and a null prefix, only the
// mask narrows the result: EmptyFilter expects the same list as NoFilterAllButAufs.
struct EnumCase {
    const char *name;
    bool hasFilter;
    const char *prefix;
    int mask;
    std::vector<std::string> expected;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const EnumCase &c, std::ostream *os)
{
    *os << c.name;
}

class FSPathEnum : public ::testing::TestWithParam<EnumCase> {};

TEST_P(FSPathEnum, FiltersInTableOrder)
{
    const EnumCase &c = GetParam();
    testkit::TempDir dir;
    const std::string table = dir.file("mounts");
    testkit::WriteFile(table, kTable);
    const FS_PATH_FILTER filter = {c.prefix, c.mask};
    testkit::CheckedList list;
    // Seeding an item first shows that matches are appended, not written over the caller's list.
    ASSERT_GE(list.Append("earlier"), 0);
    ASSERT_EQ(qelt::FSPathEnumFrom(table.c_str(), c.hasFilter ? &filter : nullptr, list.addr()), 0);
    list.Check("enum");
    std::vector<std::string> expected = {"earlier"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(list.Items(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Fixture, FSPathEnum,
    ::testing::Values(
        EnumCase{"NoFilterAllButAufs",
                 false,
                 nullptr,
                 0,
                 {"/volume1", "/volume10", "/volumeUSB1/usbshare", "/volume1.snap_2", "/tmp",
                  "/volume3", "/volume1"}},
        EnumCase{"EmptyFilter",
                 true,
                 nullptr,
                 0,
                 {"/volume1", "/volume10", "/volumeUSB1/usbshare", "/volume1.snap_2", "/tmp",
                  "/volume3", "/volume1"}},
        EnumCase{"PrefixAnyAccess",
                 true,
                 "/volume",
                 0,
                 {"/volume1", "/volume10", "/volumeUSB1/usbshare", "/volume1.snap_2", "/volume3",
                  "/volume1"}},
        EnumCase{"PrefixReadWrite",
                 true,
                 "/volume",
                 1,
                 {"/volume1", "/volumeUSB1/usbshare", "/volume1"}},
        EnumCase{"PrefixReadOnly", true, "/volume", 2, {"/volume10", "/volume1.snap_2"}},
        EnumCase{"PrefixBoth",
                 true,
                 "/volume",
                 3,
                 {"/volume1", "/volume10", "/volumeUSB1/usbshare", "/volume1.snap_2", "/volume1"}},
        EnumCase{"ReadOnlyAnywhere", true, nullptr, 2, {"/volume10", "/volume1.snap_2"}},
        EnumCase{"NarrowPrefix",
                 true,
                 "/volume1",
                 0,
                 {"/volume1", "/volume10", "/volume1.snap_2", "/volume1"}},
        EnumCase{"NoMatch", true, "/mnt", 0, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// Covers an absent list, a null *list and a missing table file; each returns -1. The sentinel
// 0x7700 is still the error code afterwards, so none of these three failures sets a library error
// code. The unreadable table also leaves the list empty.
TEST(FSPathEnumFailure, MissingListOrTable)
{
    QLIBCErrorSet(0x7700, "sentinel", 1);
    EXPECT_EQ(qelt::FSPathEnumFrom("/proc/mounts", nullptr, nullptr), -1);
    STR_LIST *pList = nullptr;
    EXPECT_EQ(qelt::FSPathEnumFrom("/proc/mounts", nullptr, &pList), -1);
    pList = QLIBCListAlloc(0);
    EXPECT_EQ(qelt::FSPathEnumFrom("/nonexistent/mounts", nullptr, &pList), -1);
    EXPECT_EQ(pList->nItem, 0);
    EXPECT_EQ(QLIBCErrorGetCode(), 0x7700);
    QLIBCListFree(pList);
}

TEST(FSPathEnumFailure, FailedAppendFailsTheCall)
{
    // A child whose address space cannot hold the list's next growth: the enumeration must
    // fail instead of answering success with a short list.
    testkit::TempDir dir;
    const std::string table = dir.file("mounts");
    testkit::WriteFile(table, kTable);
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator does not honour an address-space limit";
#endif
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A 64 MiB initial block, so doubling it needs 128 MiB more.
        constexpr int kBlock = 64 << 20;
        STR_LIST *pList = QLIBCListAlloc(kBlock);
        if (!pList)
            _exit(10);
        // Fill the block with gap items so the next append has to double it.
        const int nGap = (pList->cbFree - 64) / static_cast<int>(sizeof(char *));
        if (QLIBCListInsert(&pList, nGap - 1, "x") < 0)
            _exit(11);
        struct rlimit lim;
        if (::getrlimit(RLIMIT_AS, &lim) != 0)
            _exit(12);
        // Room for small allocations, not for a second block of twice the size.
        std::FILE *status = std::fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        if (!status || std::fscanf(status, "%lu", &pages) != 1)
            _exit(13);
        std::fclose(status);
        // The limit is the child's current size plus 32 MiB, which leaves room for small
        // allocations but not for a 128 MiB block.
        lim.rlim_cur = pages * ::sysconf(_SC_PAGESIZE) + (32 << 20);
        if (::setrlimit(RLIMIT_AS, &lim) != 0)
            _exit(14);
        // If 128 MiB can still be allocated, the limit does not bind, and exit code 77 turns the
        // test into a skip instead of a failure.
        void *probe = std::malloc(2 * static_cast<size_t>(kBlock));
        if (probe)
            _exit(77); // the limit does not bind here (an emulator keeps its own address space)
        const int rc = qelt::FSPathEnumFrom(table.c_str(), nullptr, &pList);
        // _exit ends the child without running the runner's exit handlers. Status 0 means the call
        // returned -1 with QLIB_ERR_OUT_OF_MEMORY; any other outcome is status 1.
        _exit(rc == -1 && QLIBCErrorGetCode() == QLIB_ERR_OUT_OF_MEMORY ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "an address-space limit does not bind in this process";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Uses the real mount table; a "/" prefix with mask 0 must at least list the root mount itself.
TEST(FSPathEnumLive, ListsRoot)
{
    testkit::CheckedList list;
    const FS_PATH_FILTER filter = {"/", 0};
    ASSERT_EQ(QELTFSPathEnum(&filter, list.addr()), 0);
    const std::vector<std::string> items = list.Items();
    EXPECT_NE(std::find(items.begin(), items.end(), "/"), items.end());
}

} // namespace
