#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fs_mount_table.hpp"
#include "kit.hpp"
#include "qelt.h"

extern "C" const char gszFSTypeName[FS_TYPE_COUNT][32] = {
    "vfat", "ext3",      "ext4", "btrfs", "",     "ntfs", "cifs",  "hfsplus", "iso9660", "udf",
    "glusterfs", "ubifs", "gvfs", "",     "nfs",  "",     "",      "",        "exfat",   "ext2",
    "fuse.qeltvbkpvfs",
};

namespace {

struct NamedType {
    const char *szType;
    int fsType;
};

// Mount-table type names win over the magic number, in this order.
constexpr NamedType kNamedTypes[] = {
    {"ext4",            FS_TYPE_EXT4},
    {"fuse.glusterfs",  FS_TYPE_GLUSTERFS},
    {"fuse.gvfsd-fuse", FS_TYPE_GVFS},
    {gszFSTypeName[FS_TYPE_VBKPVFS], FS_TYPE_VBKPVFS},
    {"fuseblk.ntfs",    FS_TYPE_NTFS},
    {"fuse.ntfs",       FS_TYPE_NTFS},
};

struct MagicType {
    uint32_t magic; // statfs f_type, compared unsigned: it is a signed 32-bit value on ARM
    int fsType;
};

constexpr MagicType kMagicTypes[] = {
    {0x00004D44, FS_TYPE_VFAT},
    {0x0000EF53, FS_TYPE_EXT3}, // ext2, ext3, and ext4 not named "ext4"
    {0x01021994, FS_TYPE_EXT3}, // tmpfs
    {0x9123683E, FS_TYPE_BTRFS},
    {0x5346544E, FS_TYPE_NTFS},
    {0xFF534D42, FS_TYPE_CIFS},
    {0x0000482B, FS_TYPE_HFSPLUS},
    {0x00009660, FS_TYPE_ISO9660},
    {0x15013346, FS_TYPE_UDF},
    {0x24051905, FS_TYPE_UBIFS},
    {0x61756673, FS_TYPE_AUFS},
    {0x00006969, FS_TYPE_NFS},
    {0x2011BAB0, FS_TYPE_EXFAT},
};

} // namespace

namespace qelt {

int FsTypeOf(const char *szType, uint32_t magic)
{
    if (szType) {
        for (const NamedType &named : kNamedTypes)
            if (std::strcmp(szType, named.szType) == 0)
                return named.fsType;
    }
    for (const MagicType &known : kMagicTypes)
        if (known.magic == magic)
            return known.fsType;
    return -1;
}

int FsAccessOf(const char *szOptions)
{
    if (!szOptions)
        return 1;
    return std::strncmp(szOptions, "ro", 2) == 0 || std::strstr(szOptions, "corrupt") ? 2 : 1;
}

} // namespace qelt

extern "C" void FSInfoFree(FS_INFO *pInfo) { std::free(pInfo); }

// Callers on the appliance read these records field by field.
static_assert(offsetof(FS_INFO, ullFreeSize) == 512);
static_assert(offsetof(FS_INFO, fsAccess) == 528);
static_assert(offsetof(FS_INFO, ullFreeInodes) == 536);
static_assert(sizeof(FS_INFO) == 552);
