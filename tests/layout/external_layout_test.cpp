// The BIOS driver's records: fixed sizes and offsets on every target, with no pointer in them.
#include <gtest/gtest.h>

#include <cstddef>

#include "qelt.h"

namespace {

TEST(Layout, BiosDriverRecords)
{
    EXPECT_EQ(sizeof(AUTO_POWER_ON_TIME), 3u);
    EXPECT_EQ(offsetof(AUTO_POWER_ON_TIME, uMinute), 0u);
    EXPECT_EQ(offsetof(AUTO_POWER_ON_TIME, uHour), 1u);
    EXPECT_EQ(offsetof(AUTO_POWER_ON_TIME, uWeekdays), 2u);
    EXPECT_EQ(sizeof(AUTO_POWER_ON), 308u);
    EXPECT_EQ(offsetof(AUTO_POWER_ON, nTime), 0u);
    EXPECT_EQ(offsetof(AUTO_POWER_ON, bEnable), 4u);
    EXPECT_EQ(offsetof(AUTO_POWER_ON, rgTime), 8u);
    EXPECT_EQ(offsetof(AUTO_POWER_ON, rgTime[99]), 305u);
    EXPECT_EQ(sizeof(HW_COMMAND), 136u);
    EXPECT_EQ(offsetof(HW_COMMAND, nCommand), 0u);
    EXPECT_EQ(offsetof(HW_COMMAND, cbData), 4u);
    EXPECT_EQ(offsetof(HW_COMMAND, szData), 8u);
}

} // namespace
