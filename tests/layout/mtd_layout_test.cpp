// The flash records are the kernel's and the boot loader's: fixed sizes and offsets on every
// target, with no pointer in them.
#include <gtest/gtest.h>

#include <cstddef>

#include "qelt.h"

namespace {

TEST(Layout, MtdRecords)
{
    EXPECT_EQ(sizeof(mtd_info_user), 32u);
    EXPECT_EQ(offsetof(mtd_info_user, size), 8u);
    EXPECT_EQ(offsetof(mtd_info_user, erasesize), 12u);
    EXPECT_EQ(sizeof(erase_info_user), 8u);
    EXPECT_EQ(sizeof(MTD_PARTITION_RANGE), 8u);
    EXPECT_EQ(offsetof(MTD_PARTITION_RANGE, size), 4u);
    EXPECT_EQ(sizeof(FIS_ENTRY_UPDATE), 28u);
    EXPECT_EQ(offsetof(FIS_ENTRY_UPDATE, flash_base), 16u);
    EXPECT_EQ(offsetof(FIS_ENTRY_UPDATE, size), 20u);
    EXPECT_EQ(offsetof(FIS_ENTRY_UPDATE, data_length), 24u);
}

TEST(Layout, FisImageDesc)
{
    EXPECT_EQ(sizeof(fis_image_desc), 256u);
    EXPECT_EQ(offsetof(fis_image_desc, flash_base), 16u);
    EXPECT_EQ(offsetof(fis_image_desc, mem_base), 20u);
    EXPECT_EQ(offsetof(fis_image_desc, size), 24u);
    EXPECT_EQ(offsetof(fis_image_desc, entry_point), 28u);
    EXPECT_EQ(offsetof(fis_image_desc, data_length), 32u);
    EXPECT_EQ(offsetof(fis_image_desc, reserved), 36u);
    EXPECT_EQ(offsetof(fis_image_desc, desc_cksum), 248u);
    EXPECT_EQ(offsetof(fis_image_desc, file_cksum), 252u);
}

} // namespace
