// The version records are handed between the program's modules as fixed records.
#include <gtest/gtest.h>

#include <cstddef>

#include "updater.h"

namespace {

// Rounds n up to a multiple of a: AlignUp(5, 4) is 8 and AlignUp(184, 8) is 184.
constexpr size_t AlignUp(size_t n, size_t a)
{
    return (n + a - 1) / a * a;
}

TEST(Layout, SysVersionInfo)
{
    EXPECT_EQ(offsetof(SYS_VERSION_INFO, nBuildPhase), 16u);
    EXPECT_EQ(offsetof(SYS_VERSION_INFO, szProductVersion), 20u);
    EXPECT_EQ(offsetof(SYS_VERSION_INFO, szUnique), 53u);
    EXPECT_EQ(offsetof(SYS_VERSION_INFO, szOsName), 182u);
    EXPECT_EQ(sizeof(SYS_VERSION_INFO), 192u);
}

TEST(Layout, PatchVersionInfo)
{
    // Taken from the target, so the expected offsets follow whatever alignment it gives 64-bit
    // integers.
    const size_t i64 = alignof(int64_t);
    EXPECT_EQ(offsetof(PATCH_VERSION_INFO, szProductVersion), 129u);
    EXPECT_EQ(offsetof(PATCH_VERSION_INFO, nMajorVersion), 164u);
    EXPECT_EQ(offsetof(PATCH_VERSION_INFO, nVersionCode), 180u);
    EXPECT_EQ(offsetof(PATCH_VERSION_INFO, llExtractSize), AlignUp(184, i64));
    EXPECT_EQ(offsetof(PATCH_VERSION_INFO, llQelthdpackImgExtractSize), AlignUp(184, i64) + 24);
    // The size includes trailing padding up to that same alignment.
    EXPECT_EQ(sizeof(PATCH_VERSION_INFO), AlignUp(AlignUp(184, i64) + 32, i64));
}

} // namespace
