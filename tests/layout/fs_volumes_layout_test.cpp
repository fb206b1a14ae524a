// Layout of the file-system and volume records.
#include <gtest/gtest.h>

#include <cstddef>

#include "updater.h"

namespace {

constexpr size_t kPtr = sizeof(void *);
// The alignment of 64-bit fields differs between targets, so offsets after a 4-byte field are
// rounded with it.
constexpr size_t kU64 = alignof(unsigned long long);
constexpr size_t AlignUp(size_t n, size_t a)
{
    // Rounds n up to a multiple of a, for example AlignUp(540, 8) = 544 and AlignUp(536, 8) = 536.
    return (n + a - 1) / a * a;
}

TEST(Layout, FsInfo)
{
    EXPECT_EQ(offsetof(FS_INFO, szMountPath), 0u);
    EXPECT_EQ(offsetof(FS_INFO, szDevice), 256u);
    EXPECT_EQ(offsetof(FS_INFO, ullFreeSize), 512u);
    EXPECT_EQ(offsetof(FS_INFO, ullTotalSize), 520u);
    EXPECT_EQ(offsetof(FS_INFO, fsAccess), 528u);
    EXPECT_EQ(offsetof(FS_INFO, fsType), 532u);
    // 536 is fsType's offset plus its 4 bytes, the earliest place ullFreeInodes can start.
    EXPECT_EQ(offsetof(FS_INFO, ullFreeInodes), AlignUp(536, kU64));
    EXPECT_EQ(offsetof(FS_INFO, ullTotalInodes), AlignUp(536, kU64) + 8);
    // The total is rounded to the widest member's alignment: 536 + 16 = 552.
    EXPECT_EQ(sizeof(FS_INFO), AlignUp(AlignUp(536, kU64) + 16, kU64));
    EXPECT_EQ(sizeof(gszFSTypeName), 21u * 32u);
}

TEST(Layout, VolumeRecords)
{
    EXPECT_EQ(offsetof(VOLUME_PATH_INFO, volNumber), 0u);
    EXPECT_EQ(offsetof(VOLUME_PATH_INFO, volType), 4u);
    EXPECT_EQ(sizeof(VOLUME_PATH_INFO), 8u);
    EXPECT_EQ(offsetof(VOLUME_ROOT_INFO, volType), 128u);
    EXPECT_EQ(sizeof(VOLUME_ROOT_INFO), 132u);
    EXPECT_EQ(offsetof(FS_PATH_FILTER, szPrefix), 0u);
    EXPECT_EQ(offsetof(FS_PATH_FILTER, fsAccessMask), kPtr);
    // A pointer and a 4-byte field, padded to a pointer multiple: 8 + 4 becomes 16 with 8-byte
    // pointers, 4 + 4 stays 8 with 4-byte ones.
    EXPECT_EQ(sizeof(FS_PATH_FILTER), AlignUp(kPtr + 4, kPtr));
}

} // namespace
