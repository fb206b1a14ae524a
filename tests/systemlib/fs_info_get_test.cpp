/*
 * Tests the mount-table side of the file system records without mounting anything. FsTypeOf turns
 * a table type name and a statfs magic into an FS_TYPE code or -1, and FsAccessOf turns an option
 * string into 1 or 2. FSInfoGetAllFrom and FSInfoGetFrom read a mount table from a given path.
 * Here that table is a file the test writes, whose mount points are real temporary directories, so
 * statfs can give them numbers. Failing calls are checked for what they store and for leaving the
 * library's error code alone. A last test reads the live table.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <sys/vfs.h>
#include <vector>

#include "../../systemlib/fs_mount_table.hpp"
#include "qelt.h"
#include "testkit.hpp"

namespace {

struct TypeCase {
    const char *name;
    const char *type; // mount-table type name
    uint32_t magic;   // statfs f_type
    // This is an FS_TYPE code, or -1 when the type gets no record.
    int expected;     // FS_TYPE, or -1 for no record
};

void PrintTo(const TypeCase &c, std::ostream *os)
{
    *os << c.name;
}

class FsTypeOf : public ::testing::TestWithParam<TypeCase> {};

TEST_P(FsTypeOf, Classifies)
{
    const TypeCase &c = GetParam();
    // The name is compared exactly, and where it names a known type it wins over the magic.
    EXPECT_EQ(qelt::FsTypeOf(c.type, c.magic), c.expected);
}

// For example, ext4 with the tmpfs row's magic still gives FS_TYPE_EXT4, while ext2fs with the ext
// rows' magic gives FS_TYPE_EXT3. The fuse names map only where listed, so fuse.sshfs gets -1, and
// ext4 with a trailing blank also gets -1.
INSTANTIATE_TEST_SUITE_P(
    Table, FsTypeOf,
    ::testing::Values(TypeCase{"Vfat", "vfat", 0x4D44, FS_TYPE_VFAT},
                      TypeCase{"Ext2", "ext2", 0xEF53, FS_TYPE_EXT3},
                      TypeCase{"Ext3", "ext3", 0xEF53, FS_TYPE_EXT3},
                      TypeCase{"Ext4", "ext4", 0xEF53, FS_TYPE_EXT4},
                      TypeCase{"Ext4NamedOtherwise", "ext2fs", 0xEF53, FS_TYPE_EXT3},
                      TypeCase{"Ext4NameWinsOverMagic", "ext4", 0x01021994, FS_TYPE_EXT4},
                      TypeCase{"Tmpfs", "tmpfs", 0x01021994, FS_TYPE_EXT3},
                      TypeCase{"Btrfs", "btrfs", 0x9123683E, FS_TYPE_BTRFS},
                      TypeCase{"NtfsKernel", "ntfs3", 0x5346544E, FS_TYPE_NTFS},
                      TypeCase{"NtfsFuseblk", "fuseblk.ntfs", 0x65735546, FS_TYPE_NTFS},
                      TypeCase{"NtfsFuse", "fuse.ntfs", 0x65735546, FS_TYPE_NTFS},
                      TypeCase{"Cifs", "cifs", 0xFF534D42, FS_TYPE_CIFS},
                      TypeCase{"Hfsplus", "hfsplus", 0x482B, FS_TYPE_HFSPLUS},
                      TypeCase{"Iso9660", "iso9660", 0x9660, FS_TYPE_ISO9660},
                      TypeCase{"Udf", "udf", 0x15013346, FS_TYPE_UDF},
                      TypeCase{"Glusterfs", "fuse.glusterfs", 0x65735546, FS_TYPE_GLUSTERFS},
                      TypeCase{"Ubifs", "ubifs", 0x24051905, FS_TYPE_UBIFS},
                      TypeCase{"Gvfs", "fuse.gvfsd-fuse", 0x65735546, FS_TYPE_GVFS},
                      TypeCase{"AufsMagic", "overlay", 0x61756673, FS_TYPE_AUFS},
                      TypeCase{"Nfs", "nfs4", 0x6969, FS_TYPE_NFS},
                      TypeCase{"Exfat", "exfat", 0x2011BAB0, FS_TYPE_EXFAT},
                      TypeCase{"BackupVfs", "fuse.qeltvbkpvfs", 0x65735546, FS_TYPE_VBKPVFS},
                      TypeCase{"Proc", "proc", 0x9FA0, -1},
                      TypeCase{"Sysfs", "sysfs", 0x62656572, -1},
                      TypeCase{"Squashfs", "squashfs", 0x73717368, -1},
                      TypeCase{"OtherFuse", "fuse.sshfs", 0x65735546, -1},
                      TypeCase{"NameIsExact", "ext4 ", 0x9FA0, -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FsTypeOf, EachEntryOnItsOwn)
{
    // A named type earlier in the table must not colour a later entry known by magic only.
    EXPECT_EQ(qelt::FsTypeOf("fuse.gvfsd-fuse", 0x65735546), FS_TYPE_GVFS);
    EXPECT_EQ(qelt::FsTypeOf("btrfs", 0x9123683E), FS_TYPE_BTRFS);
}

// gszFSTypeName is indexed by FS_TYPE code. Codes without a name, FS_TYPE_AUFS and indices 4 and
// 17 among them, hold an empty string. FS_TYPE_EXT2 has a name of its own, even though FsTypeOf
// gives ext2 the FS_TYPE_EXT3 code.
TEST(FsTypeOf, NamesTableMatchesCodes)
{
    EXPECT_STREQ(gszFSTypeName[FS_TYPE_VFAT], "vfat");
    EXPECT_STREQ(gszFSTypeName[FS_TYPE_EXT3], "ext3");
    EXPECT_STREQ(gszFSTypeName[FS_TYPE_EXT4], "ext4");
    EXPECT_STREQ(gszFSTypeName[4], "");
    EXPECT_STREQ(gszFSTypeName[FS_TYPE_GVFS], "gvfs");
    EXPECT_STREQ(gszFSTypeName[FS_TYPE_AUFS], "");
    EXPECT_STREQ(gszFSTypeName[FS_TYPE_NFS], "nfs");
    EXPECT_STREQ(gszFSTypeName[17], "");
    EXPECT_STREQ(gszFSTypeName[FS_TYPE_EXFAT], "exfat");
    EXPECT_STREQ(gszFSTypeName[FS_TYPE_EXT2], "ext2");
    EXPECT_STREQ(gszFSTypeName[FS_TYPE_VBKPVFS], "fuse.qeltvbkpvfs");
}

struct AccessCase {
    const char *name;
    const char *options;
    int expected;
};

void PrintTo(const AccessCase &c, std::ostream *os)
{
    *os << c.name;
}

class FsAccessOf : public ::testing::TestWithParam<AccessCase> {};

TEST_P(FsAccessOf, ReadsOptions)
{
    EXPECT_EQ(qelt::FsAccessOf(GetParam().options), GetParam().expected);
}

// An option that starts with ro gives 2, so rootcontext=x counts as read-only. errors=remount-ro
// does not, because its ro is not at the start of an option. corrupt gives 2 in any position, and
// anything else gives 1.
INSTANTIATE_TEST_SUITE_P(Table, FsAccessOf,
                         ::testing::Values(AccessCase{"ReadOnly", "ro,relatime", 2},
                                           AccessCase{"ReadWrite", "rw,relatime", 1},
                                           AccessCase{"RemountRoLater", "rw,errors=remount-ro", 1},
                                           AccessCase{"CorruptAnywhere", "rw,relatime,corrupt", 2},
                                           AccessCase{"RoPrefixOfWord", "rootcontext=x", 2},
                                           AccessCase{"Neither", "defaults", 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// A mount table written by the test. "@" in its lines and in list items stands for a temp
// directory whose subdirectories a..c, "with space" and a long one are real, so statfs answers.
class FixtureTable {
  public:
    // The constructor creates the directories the table lines point at. The table file is only
    // named here and is written by Write.
    FixtureTable()
    {
        for (const char *sub : {"a", "b", "c", "with space"})
            std::filesystem::create_directories(dir_.path() / sub);
        // The path is expanded before it is created, because @ is not a real path component.
        std::filesystem::create_directories(Expand(LongDir()));
        table_ = dir_.file("mounts");
    }
    // 300 characters below the temp dir: a copy cut to 255 names a directory that is not there.
    static std::string LongDir()
    {
        return "@/" + std::string(150, 'L') + "/" + std::string(148, 'M');
    }
    std::string Expand(const std::string &text) const
    {
        std::string out;
        // Every @ becomes the full temp directory path, and all other characters are copied one by
        // one.
        for (char ch : text)
            out += ch == '@' ? dir_.path().string() : std::string(1, ch);
        return out;
    }
    void Write(const std::vector<std::string> &lines) const
    {
        // Each line is expanded and ends with a newline, and the whole file is rewritten on every
        // call.
        std::string text;
        for (const std::string &line : lines)
            text += Expand(line) + "\n";
        testkit::WriteFile(table_, text);
    }
    const char *path() const { return table_.c_str(); }

  private:
    testkit::TempDir dir_;
    std::string table_;
};

struct Slot {
    const char *device; // nullptr: the slot must be NULL
    // This is the expected fsAccess: 1 for read-write, 2 for read-only.
    int access;
    // This is the expected FS_TYPE code.
    int type;
};

struct TableCase {
    const char *name;
    std::vector<std::string> table;
    std::vector<std::string> items;
    // This is what FSInfoGetAllFrom must return, which counts matching table entries, not slots.
    int count;
    // There is one expectation per list item, in list order.
    std::vector<Slot> slots;
};

void PrintTo(const TableCase &c, std::ostream *os)
{
    *os << c.name;
}

class FSInfoGetAllTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(FSInfoGetAllTable, MakesRecords)
{
    const TableCase &c = GetParam();
    FixtureTable fixture;
    fixture.Write(c.table);
    STR_LIST *pList = QLIBCListAlloc(0);
    ASSERT_NE(pList, nullptr);
    for (const std::string &item : c.items)
        ASSERT_GE(QLIBCListAppend(&pList, fixture.Expand(item).c_str()), 0);

    FS_INFO **rgp = nullptr;
    // The table path is passed in, so no live mount table is read.
    EXPECT_EQ(qelt::FSInfoGetAllFrom(fixture.path(), pList, &rgp), c.count);
    ASSERT_NE(rgp, nullptr);
    // A case with more items than slots would read past its expectations.
    ASSERT_EQ(c.slots.size(), c.items.size());
    for (size_t i = 0; i < c.slots.size(); ++i) {
        SCOPED_TRACE("slot " + std::to_string(i));
        if (!c.slots[i].device) {
            EXPECT_EQ(rgp[i], nullptr);
            continue;
        }
        ASSERT_NE(rgp[i], nullptr);
        const std::string mountPoint = fixture.Expand(c.items[i]);
        // The record keeps at most the first 255 characters of the mount path.
        EXPECT_EQ(std::string(rgp[i]->szMountPath), mountPoint.substr(0, 255));
        EXPECT_STREQ(rgp[i]->szDevice, c.slots[i].device);
        EXPECT_EQ(rgp[i]->fsAccess, c.slots[i].access);
        EXPECT_EQ(rgp[i]->fsType, c.slots[i].type);
        struct statfs st;
        // statfs runs on the full, uncut path, which the record's numbers must also come from, as
        // LongMountPointMeasuredWhole needs.
        ASSERT_EQ(::statfs(mountPoint.c_str(), &st), 0);
        EXPECT_EQ(rgp[i]->ullTotalSize, static_cast<unsigned long long>(st.f_bsize) * st.f_blocks);
        EXPECT_EQ(rgp[i]->ullTotalInodes, st.f_files);
        // Free space only gets an upper bound, because other writers on the temp file system can
        // change it between the calls.
        EXPECT_LE(rgp[i]->ullFreeSize, rgp[i]->ullTotalSize);
    }
    // Null slots are passed too, and FSInfoFree accepts them, as FailuresLeavePointerAlone shows.
    for (size_t i = 0; i < c.items.size(); ++i)
        FSInfoFree(rgp[i]);
    std::free(rgp);
    QLIBCListFree(pList);
}

// These are 300 characters, of which the record keeps only the first 255 (kLongDeviceCut).
const std::string kLongDevice(300, 'd');
const std::string kLongDeviceCut(255, 'd');

// Read each case against its count. MountedOverKeepsTop returns 2 for one slot, which holds the
// later entry. MountedOverTopUndescribable returns 1 from the lower entry, yet its slot is null
// because the top entry, proc, has no code. aufs gets no record even when listed. A trailing slash
// or a path not in the table gives a null slot. In a table line, \040 stands for a blank.
INSTANTIATE_TEST_SUITE_P(
    Fixture, FSInfoGetAllTable,
    ::testing::Values(
        TableCase{"EmptyList", {"dev @/a ext4 rw 0 0"}, {}, 0, {}},
        TableCase{"NotAMountPoint", {"dev @/a ext4 rw 0 0"}, {"@/b"}, 0, {{}}},
        TableCase{"AufsNeverRecorded", {"none @/a aufs rw 0 0"}, {"@/a"}, 0, {{}}},
        TableCase{"ReadOnly", {"dev @/a ext4 ro,relatime 0 0"}, {"@/a"}, 1, {{"dev", 2, 2}}},
        TableCase{"RemountRoIsReadWrite",
                  {"dev @/a ext4 rw,errors=remount-ro 0 0"},
                  {"@/a"},
                  1,
                  {{"dev", 1, 2}}},
        TableCase{"CorruptIsReadOnly",
                  {"dev @/a ext3 rw,corrupt 0 0"},
                  {"@/a"},
                  1,
                  {{"dev", 2, FS_TYPE_EXT3}}},
        TableCase{"TypeNamesWin",
                  {"g @/a fuse.gvfsd-fuse rw 0 0", "v @/b fuse.qeltvbkpvfs rw 0 0",
                   "n @/c fuseblk.ntfs rw 0 0"},
                  {"@/a", "@/b", "@/c"},
                  3,
                  {{"g", 1, FS_TYPE_GVFS}, {"v", 1, FS_TYPE_VBKPVFS}, {"n", 1, FS_TYPE_NTFS}}},
        TableCase{"UnknownTypeNoRecord",
                  {"proc /proc proc rw 0 0", "dev @/a ext4 rw 0 0"},
                  {"/proc", "@/a"},
                  1,
                  {{}, {"dev", 1, 2}}},
        TableCase{"MissingMountPointGoesOn",
                  {"gone @/missing ext4 rw 0 0", "dev @/a ext4 rw 0 0"},
                  {"@/missing", "@/a"},
                  1,
                  {{}, {"dev", 1, 2}}},
        TableCase{"MountedOverKeepsTop",
                  {"under @/a ext3 ro 0 0", "top @/a ext4 rw 0 0"},
                  {"@/a"},
                  2,
                  {{"top", 1, 2}}},
        TableCase{"MountedOverTopUndescribable",
                  {"under /proc ext4 rw 0 0", "proc /proc proc rw 0 0"},
                  {"/proc"},
                  1,
                  {{}}},
        TableCase{"ListInReverseOrder",
                  {"da @/a ext4 rw 0 0", "db @/b ext4 rw 0 0", "dc @/c ext4 rw 0 0"},
                  {"@/c", "@/b", "@/a"},
                  3,
                  {{"dc", 1, 2}, {"db", 1, 2}, {"da", 1, 2}}},
        TableCase{"TrailingSlashNeverMatches", {"dev @/a ext4 rw 0 0"}, {"@/a/"}, 0, {{}}},
        TableCase{"EscapedSpace",
                  {"dev @/with\\040space ext4 rw 0 0"},
                  {"@/with space"},
                  1,
                  {{"dev", 1, 2}}},
        TableCase{"LongDeviceIsCut",
                  {kLongDevice + " @/a ext4 rw 0 0"},
                  {"@/a"},
                  1,
                  {{kLongDeviceCut.c_str(), 1, 2}}},
        TableCase{"LongMountPointMeasuredWhole",
                  {"dev " + FixtureTable::LongDir() + " ext4 rw 0 0"},
                  {FixtureTable::LongDir()},
                  1,
                  {{"dev", 1, 2}}}),
    [](const auto &info) { return std::string(info.param.name); });

// A missing list or output pointer gives -1, and the library's error code is left as it was.
TEST(FSInfoGetAll, MissingArgumentsStoreNull)
{
    FixtureTable fixture;
    fixture.Write({"dev @/a ext4 rw 0 0"});
    // rgp points at itself so the test can see the call store nullptr.
    FS_INFO **rgp = reinterpret_cast<FS_INFO **>(&rgp);
    // This sets a marker error code, which is checked below to be unchanged after the failing
    // calls.
    QLIBCErrorSet(0x7700, "sentinel", 1);
    EXPECT_EQ(qelt::FSInfoGetAllFrom(fixture.path(), nullptr, &rgp), -1);
    EXPECT_EQ(rgp, nullptr);
    STR_LIST *pList = QLIBCListAlloc(0);
    EXPECT_EQ(qelt::FSInfoGetAllFrom(fixture.path(), pList, nullptr), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), 0x7700);
    QLIBCListFree(pList);
}

TEST(FSInfoGetAll, UnreadableTableStoresNull)
{
    STR_LIST *pList = QLIBCListAlloc(0);
    ASSERT_GE(QLIBCListAppend(&pList, "/"), 0);
    FS_INFO **rgp = reinterpret_cast<FS_INFO **>(&rgp);
    QLIBCErrorSet(0x7700, "sentinel", 1);
    // An unreadable table path fails the same way: -1, *rgp set to null, and the marker code kept.
    EXPECT_EQ(qelt::FSInfoGetAllFrom("/nonexistent/mounts", pList, &rgp), -1);
    EXPECT_EQ(rgp, nullptr);
    EXPECT_EQ(QLIBCErrorGetCode(), 0x7700);
    QLIBCListFree(pList);
}

TEST(FSInfoGet, OneMountPoint)
{
    FixtureTable fixture;
    fixture.Write({"da @/a ext3 rw 0 0", "db @/b ext4 ro 0 0"});
    FS_INFO *pInfo = nullptr;
    // Only the entry whose mount point matches is described, here the second, read-only line.
    ASSERT_EQ(qelt::FSInfoGetFrom(fixture.path(), fixture.Expand("@/b").c_str(), &pInfo), 1);
    ASSERT_NE(pInfo, nullptr);
    EXPECT_STREQ(pInfo->szDevice, "db");
    EXPECT_EQ(pInfo->fsAccess, 2);
    FSInfoFree(pInfo);

    // pInfo is reset to a non-null marker, so a miss is seen to store nullptr.
    pInfo = reinterpret_cast<FS_INFO *>(&pInfo);
    EXPECT_EQ(qelt::FSInfoGetFrom(fixture.path(), fixture.Expand("@/c").c_str(), &pInfo), 0);
    EXPECT_EQ(pInfo, nullptr);
}

TEST(FSInfoGet, NoRecordMeansCountZero)
{
    // The lower entry counted, the top one gave no record: a positive count here would send
    // callers to a NULL record.
    FixtureTable fixture;
    fixture.Write({"under /proc ext4 rw 0 0", "proc /proc proc rw 0 0"});
    FS_INFO *pInfo = reinterpret_cast<FS_INFO *>(&pInfo);
    // The result is 0 here, although FSInfoGetAllFrom returns 1 for the same table in
    // MountedOverTopUndescribable.
    EXPECT_EQ(qelt::FSInfoGetFrom(fixture.path(), "/proc", &pInfo), 0);
    EXPECT_EQ(pInfo, nullptr);
}

TEST(FSInfoGet, FailuresLeavePointerAlone)
{
    // kMarker is never dereferenced. A failing call must leave *ppInfo at this value.
    FS_INFO *const kMarker = reinterpret_cast<FS_INFO *>(0x10);
    FS_INFO *pInfo = kMarker;
    EXPECT_EQ(qelt::FSInfoGetFrom("/nonexistent/mounts", "/", &pInfo), -1);
    EXPECT_EQ(pInfo, kMarker);
    // Null arguments also give -1.
    EXPECT_EQ(qelt::FSInfoGetFrom("/nonexistent/mounts", nullptr, &pInfo), -1);
    EXPECT_EQ(qelt::FSInfoGetFrom("/nonexistent/mounts", "/", nullptr), -1);
    // FSInfoFree accepts a null record.
    FSInfoFree(nullptr);
}

TEST(FSInfoGet, RootOfThisMachine)
{
    // The live table: "/" is always mounted, and this machine's root is an ext file system or
    // a tmpfs, both of which have a code.
    FS_INFO *pInfo = nullptr;
    // The check is at least 1 because the count covers every table entry for the point, and "/"
    // may be listed more than once.
    ASSERT_GE(FSInfoGet("/", &pInfo), 1);
    ASSERT_NE(pInfo, nullptr);
    EXPECT_STREQ(pInfo->szMountPath, "/");
    EXPECT_GT(pInfo->ullTotalSize, 0u);
    FSInfoFree(pInfo);
}

} // namespace
