#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/vfs.h>
#include <syslog.h>
#include <utility>

#include "fs_mount_table.hpp"
#include "kit.hpp"
#include "kit_text.hpp"
#include "qelt.h"
#include "qlibc_internal.hpp"

// Indexed by FS_TYPE code.
extern "C" const char gszFSTypeName[FS_TYPE_COUNT][32] = {
    /*  0 */ "vfat",
    "ext3",
    "ext4",
    "btrfs",
    "",
    /*  5 */ "ntfs",
    "cifs",
    "hfsplus",
    "iso9660",
    "udf",
    /* 10 */ "glusterfs",
    "ubifs",
    "gvfs",
    "",
    "nfs",
    /* 15 */ "",
    "",
    "",
    "exfat",
    "ext2",
    /* 20 */ "fuse.qeltvbkpvfs",
};

namespace {

struct NamedType {
    const char *szType;
    int fsType;
};

// Mount-table type names win over the magic number, in this order.
constexpr NamedType kNamedTypes[] = {
    {"ext4", FS_TYPE_EXT4},
    {"fuse.glusterfs", FS_TYPE_GLUSTERFS},
    {"fuse.gvfsd-fuse", FS_TYPE_GVFS},
    {gszFSTypeName[FS_TYPE_VBKPVFS], FS_TYPE_VBKPVFS},
    {"fuseblk.ntfs", FS_TYPE_NTFS},
    {"fuse.ntfs", FS_TYPE_NTFS},
};

struct MagicType {
    uint32_t magic; // statfs f_type, compared unsigned: it is a signed 32-bit value on ARM
    int fsType;
};

constexpr MagicType kMagicTypes[] = {
    {0x00004D44, FS_TYPE_VFAT},    // msdos
    {0x0000EF53, FS_TYPE_EXT3},    // ext2, ext3, and an ext4 not named "ext4"
    {0x01021994, FS_TYPE_EXT3},    // tmpfs
    {0x9123683E, FS_TYPE_BTRFS},   // btrfs
    {0x5346544E, FS_TYPE_NTFS},    // ntfs
    {0xFF534D42, FS_TYPE_CIFS},    // cifs
    {0x0000482B, FS_TYPE_HFSPLUS}, // hfsplus
    {0x00009660, FS_TYPE_ISO9660}, // iso9660
    {0x15013346, FS_TYPE_UDF},     // udf
    {0x24051905, FS_TYPE_UBIFS},   // ubifs
    {0x61756673, FS_TYPE_AUFS},    // aufs
    {0x00006969, FS_TYPE_NFS},     // nfs
    {0x2011BAB0, FS_TYPE_EXFAT},   // exfat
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

namespace {

// The block size is a signed 32-bit value; the product wraps as the unsigned 64-bit result.
unsigned long long Bytes(const struct statfs &st, unsigned long long blocks)
{
    return static_cast<unsigned long long>(static_cast<int32_t>(st.f_bsize)) * blocks;
}

// Frees the slot array and every record in it.
void FreeSlots(FS_INFO **rgpSlot, int nSlot)
{
    for (int i = 0; i < nSlot; ++i)
        FSInfoFree(rgpSlot[i]);
    std::free(rgpSlot);
}

} // namespace

int FSInfoGetAllFrom(const char *szTable, STR_LIST *pList, FS_INFO ***rgpFSInfo)
{
    if (!pList || !rgpFSInfo) {
        syslog(LOG_ERR, "%s:%d null input found in FSInfoGetAll()", __FILE__, __LINE__);
        if (rgpFSInfo)
            *rgpFSInfo = nullptr;
        return -1;
    }
    *rgpFSInfo = nullptr;
    MountTable table(::setmntent(szTable, "r"));
    if (!table) {
        syslog(LOG_ERR, "%s:%d Failed to open /proc/mounts, errno=%m", __FILE__, __LINE__);
        return -1;
    }
    const int nItem = pList->nItem > 0 ? pList->nItem : 0;
    // At least one slot: calloc of nothing may answer NULL, which is no lack of memory.
    auto **rgpSlot = static_cast<FS_INFO **>(std::calloc(nItem > 0 ? nItem : 1, sizeof(FS_INFO *)));
    if (!rgpSlot) {
        syslog(LOG_ERR, "%s:%d Failed to calloc for FS_INFO pointer array", __FILE__, __LINE__);
        QLIB_RECORD(QLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }

    int nRecord = 0;
    int cursor = 0; // stays on a match: a list in the table's order costs one comparison each
    struct mntent entry;
    char buf[kMountEntryBuffer];
    while (::getmntent_r(table.get(), &entry, buf, sizeof buf)) {
        if (std::strcmp(entry.mnt_type, "aufs") == 0)
            continue;
        const char *szItem = nullptr;
        for (int n = 0; n < nItem; ++n) {
            const char *szCandidate = QLIBCListGet(pList, cursor);
            if (szCandidate && std::strcmp(szCandidate, entry.mnt_dir) == 0) {
                szItem = szCandidate;
                break;
            }
            cursor = cursor + 1 < nItem ? cursor + 1 : 0;
        }
        if (!szItem)
            continue;

        auto *pInfo = static_cast<FS_INFO *>(std::calloc(1, sizeof(FS_INFO)));
        if (!pInfo) {
            syslog(LOG_ERR, "%s:%d Failed to calloc for %s", __FILE__, __LINE__, szItem);
            QLIB_RECORD(QLIB_ERR_OUT_OF_MEMORY);
            FreeSlots(rgpSlot, nItem);
            return -1;
        }
        // A mount point mounted over is listed again; its top entry replaces the record.
        FSInfoFree(rgpSlot[cursor]);
        rgpSlot[cursor] = pInfo;
        kit::CopyField(pInfo->szMountPath, szItem);
        kit::CopyField(pInfo->szDevice, entry.mnt_fsname);
        pInfo->fsAccess = FsAccessOf(entry.mnt_opts);

        // The full mount point: a copy cut to 255 characters may name another file system.
        struct statfs st;
        if (::statfs(entry.mnt_dir, &st) != 0) {
            syslog(LOG_ERR, "%s:%d Failed to statfs %s", __FILE__, __LINE__, entry.mnt_dir);
            FSInfoFree(std::exchange(rgpSlot[cursor], nullptr));
            continue;
        }
        pInfo->ullFreeSize = Bytes(st, st.f_bavail);
        pInfo->ullTotalSize = Bytes(st, st.f_blocks);
        pInfo->ullFreeInodes = st.f_ffree;
        pInfo->ullTotalInodes = st.f_files;
        pInfo->fsType = FsTypeOf(entry.mnt_type, static_cast<uint32_t>(st.f_type));
        if (pInfo->fsType < 0) {
            FSInfoFree(std::exchange(rgpSlot[cursor], nullptr));
            continue;
        }
        ++nRecord;
    }
    *rgpFSInfo = rgpSlot;
    return nRecord;
}

int FSInfoGetFrom(const char *szTable, const char *szMountPoint, FS_INFO **ppFSInfo)
{
    if (!szMountPoint || !ppFSInfo) {
        syslog(LOG_ERR, "%s:%d bad parameter", __FILE__, __LINE__);
        return -1;
    }
    // A list that cannot be made must not read as "nothing mounted there": the caller would
    // mount a second time over a live mount.
    qlibc::ListOwner list(QLIBCListAlloc(1024));
    if (!list.get() || QLIBCListAppend(list.addr(), szMountPoint) < 0)
        return -1;
    FS_INFO **rgpSlot = nullptr;
    const int nRecord = FSInfoGetAllFrom(szTable, list.get(), &rgpSlot);
    if (!rgpSlot) {
        syslog(LOG_ERR, "%s:%d FSInfoGetAll(): rgpFSInfo is NULL", __FILE__, __LINE__);
        return nRecord;
    }
    FS_INFO *pInfo = rgpSlot[0];
    std::free(rgpSlot);
    *ppFSInfo = pInfo;
    // When the top entry of an over-mounted point gave no record, earlier entries still
    // counted; a count without a record would send callers to a NULL record.
    return pInfo ? nRecord : 0;
}

} // namespace qelt

extern "C" int FSInfoGetAll(STR_LIST *pList, FS_INFO ***rgpFSInfo)
{
    return qelt::FSInfoGetAllFrom(qelt::kMountTable, pList, rgpFSInfo);
}

extern "C" int FSInfoGet(const char *szMountPoint, FS_INFO **ppFSInfo)
{
    return qelt::FSInfoGetFrom(qelt::kMountTable, szMountPoint, ppFSInfo);
}

extern "C" void FSInfoFree(FS_INFO *pInfo)
{
    std::free(pInfo);
}

// Callers on the appliance read these records field by field.
static_assert(offsetof(FS_INFO, ullFreeSize) == 512);
static_assert(offsetof(FS_INFO, fsAccess) == 528);
static_assert(offsetof(FS_INFO, ullFreeInodes) == 536);
static_assert(sizeof(FS_INFO) == 552);
