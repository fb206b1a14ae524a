// The schedule's move from local time to UTC, without a clock or a driver: the offset of a zone
// and what it does to each entry and its weekday mask. Calls that could reach the driver or the
// serial port, the refused ones too, are in external_auto_power_on_hw_set_sandbox_test.cpp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "../../systemlib/external/external_auto_power_on_hw_set.hpp"
#include "child.hpp"
#include "qelt.h"

namespace {

using qelt::external::ConvertToUtc;
using qelt::external::LocalToUtcSeconds;

// 2026-01-15 12:00 and 2026-07-15 12:00 UTC.
constexpr time_t kWinter = 1768478400;
constexpr time_t kSummer = 1784116800;

TEST(LocalToUtcSeconds, FollowsTheZoneAndItsDaylightSaving)
{
    struct Case {
        const char *szTz;
        time_t now;
        long lExpected;
    };
    const Case cases[] = {
        {"UTC0", kWinter, 0},
        {"UTC-8", kWinter, -28800},
        {"EST5", kWinter, 18000},
        {"IST-5:30", kWinter, -19800},
        {"NST3:30", kSummer, 12600},
        {"UTC-14", kWinter, -50400},
        // Daylight saving all year: an hour more east of UTC than the standard offset.
        {"CET-1CEST,J1/0,J365/25", kWinter, -7200},
        {"CET-1CEST,J1/0,J365/25", kSummer, -7200},
        // A zone that switches: the offset in force at the moment asked.
        {"CET-1CEST,M3.5.0,M10.5.0/3", kWinter, -3600},
        {"CET-1CEST,M3.5.0,M10.5.0/3", kSummer, -7200},
        {"EST5EDT,M3.2.0,M11.1.0", kSummer, 14400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szTz);
        // A child per zone, so no zone the C library has loaded carries over to the next.
        std::string answer = testkit::InChild([&] {
            ::setenv("TZ", c.szTz, 1);
            return std::to_string(LocalToUtcSeconds(c.now));
        });
        EXPECT_EQ(answer, std::to_string(c.lExpected));
    }
}

AUTO_POWER_ON Schedule(std::initializer_list<AUTO_POWER_ON_TIME> times)
{
    AUTO_POWER_ON s;
    std::memset(&s, 0, sizeof s);
    s.bEnable = 1;
    for (const AUTO_POWER_ON_TIME &t : times)
        s.rgTime[s.nTime++] = t;
    return s;
}

TEST(ConvertToUtc, MovesTimesAndWeekdays)
{
    struct Case {
        const char *szName;
        long lToUtc;
        AUTO_POWER_ON_TIME in, out; // minute, hour, weekdays
    };
    // clang-format off
    const Case cases[] = {
        {"UTC+8, back to the day before",     -28800, {15, 3, 0x01},  {15, 19, 0x40}},
        {"UTC-5, on to the next day",          18000, {0, 22, 0x40},  {0, 3, 0x01}},
        {"UTC+5:30, minutes borrow an hour",  -19800, {10, 0, 0x02},  {40, 18, 0x01}},
        {"UTC+1 in daylight saving",           -7200, {30, 1, 0x04},  {30, 23, 0x02}},
        {"UTC-3:30, minutes carry an hour",    12600, {45, 0, 0x01},  {15, 4, 0x01}},
        {"UTC+14, every day stays every day", -50400, {0, 0, 0x7F},   {0, 10, 0x7F}},
        {"UTC, bit 7 dropped",                     0, {34, 12, 0x85}, {34, 12, 0x05}},
        {"UTC-5, several days move on",        18000, {59, 23, 0x55}, {59, 4, 0x2B}},
        {"UTC+8, several days move back",     -28800, {0, 7, 0x43},   {0, 23, 0x61}},
        {"same day, no day moves",            -28800, {0, 9, 0x2A},   {0, 1, 0x2A}},
        {"UTC+24, the whole day back",        -86400, {59, 23, 0x01}, {59, 23, 0x40}},
        {"UTC-24, the whole day on",           86400, {0, 0, 0x40},   {0, 0, 0x01}},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        AUTO_POWER_ON in = Schedule({c.in});
        AUTO_POWER_ON out;
        std::memset(&out, 0xEE, sizeof out);
        ASSERT_TRUE(ConvertToUtc(in, out, c.lToUtc));
        AUTO_POWER_ON expected = Schedule({c.out});
        EXPECT_EQ(std::memcmp(&out, &expected, sizeof out), 0)
            << int(out.rgTime[0].uHour) << ":" << int(out.rgTime[0].uMinute) << " 0x" << std::hex
            << int(out.rgTime[0].uWeekdays);
    }
}

TEST(ConvertToUtc, ConvertsOnlyTheUsedEntriesIntoAZeroedCopy)
{
    AUTO_POWER_ON in = Schedule({{15, 3, 0x01}, {0, 22, 0x7F}, {59, 23, 0x40}});
    in.bEnable = 5;
    in.rgTime[3] = {99, 99, 0xFF}; // beyond nTime: neither checked nor copied
    in.rgTime[99] = {1, 2, 3};
    const AUTO_POWER_ON before = in;
    AUTO_POWER_ON out;
    std::memset(&out, 0xEE, sizeof out);
    ASSERT_TRUE(ConvertToUtc(in, out, -28800));
    AUTO_POWER_ON expected = Schedule({{15, 19, 0x40}, {0, 14, 0x7F}, {59, 15, 0x40}});
    expected.bEnable = 5;
    EXPECT_EQ(std::memcmp(&out, &expected, sizeof out), 0);
    EXPECT_EQ(std::memcmp(&in, &before, sizeof in), 0);

    AUTO_POWER_ON full = Schedule({});
    full.nTime = 100;
    for (AUTO_POWER_ON_TIME &t : full.rgTime)
        t = {0, 12, 0x01};
    ASSERT_TRUE(ConvertToUtc(full, out, 3600));
    EXPECT_EQ(out.nTime, 100);
    EXPECT_EQ(out.rgTime[99].uHour, 13);
}

TEST(ConvertToUtc, RefusesWhatTheRecordCannotHold)
{
    struct Case {
        const char *szName;
        int32_t nTime;
        AUTO_POWER_ON_TIME time;
        long lToUtc;
    };
    // clang-format off
    const Case cases[] = {
        {"more entries than the record holds", 101, {0, 0, 0x01},  0},
        {"a negative count",                    -1, {0, 0, 0x01},  0},
        {"hour 24",                              1, {0, 24, 0x01}, 0},
        {"hour 255",                             1, {0, 255, 0x7F}, -28800},
        {"minute 60",                            1, {60, 0, 0x01}, 0},
        {"a zone more than a day east",          1, {10, 0, 0x01}, -88200},
        {"a zone more than a day west",          1, {50, 23, 0x01}, 88200},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        AUTO_POWER_ON in = Schedule({});
        in.nTime = c.nTime;
        for (AUTO_POWER_ON_TIME &t : in.rgTime)
            t = c.time;
        AUTO_POWER_ON out;
        EXPECT_FALSE(ConvertToUtc(in, out, c.lToUtc));
    }
}

} // namespace
