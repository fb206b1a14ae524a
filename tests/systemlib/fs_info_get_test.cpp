#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "../../systemlib/fs_mount_table.hpp"
#include "qelt.h"

namespace {

struct TypeCase {
    const char *name;
    const char *type; // mount-table type name
    uint32_t magic;   // statfs f_type
    int expected;     // FS_TYPE, or -1 for no record
};

void PrintTo(const TypeCase &c, std::ostream *os) { *os << c.name; }

class FsTypeOf : public ::testing::TestWithParam<TypeCase> {};

TEST_P(FsTypeOf, Classifies)
{
    const TypeCase &c = GetParam();
    EXPECT_EQ(qelt::FsTypeOf(c.type, c.magic), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FsTypeOf,
    ::testing::Values(
        TypeCase{"Vfat", "vfat", 0x4D44, FS_TYPE_VFAT},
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

void PrintTo(const AccessCase &c, std::ostream *os) { *os << c.name; }

class FsAccessOf : public ::testing::TestWithParam<AccessCase> {};

TEST_P(FsAccessOf, ReadsOptions)
{
    EXPECT_EQ(qelt::FsAccessOf(GetParam().options), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FsAccessOf,
    ::testing::Values(AccessCase{"ReadOnly", "ro,relatime", 2},
                      AccessCase{"ReadWrite", "rw,relatime", 1},
                      AccessCase{"RemountRoLater", "rw,errors=remount-ro", 1},
                      AccessCase{"CorruptAnywhere", "rw,relatime,corrupt", 2},
                      AccessCase{"RoPrefixOfWord", "rootcontext=x", 2},
                      AccessCase{"Neither", "defaults", 1}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
