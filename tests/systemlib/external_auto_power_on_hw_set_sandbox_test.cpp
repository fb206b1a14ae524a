// Hardware commands and the power-on schedule on the appliance's own devices: the simulated BIOS
// driver at /dev/qeltbios, and a pseudo-terminal as the second serial port /dev/ttyS1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <syslog.h>
#include <termios.h>
#include <tuple>
#include <unistd.h>

#include "child.hpp"
#include "qelt.h"
#include "qeltsim.hpp"
#include "sandbox.hpp"
#include "testkit.hpp"

namespace {

// SetUp makes the simulated driver appear here and asserts the simulator reports the same path.
const std::string kBios = "/dev/qeltbios";

// Copies the object's raw bytes, padding included, so records compare byte for byte with what the
// simulator received.
template <typename T> std::string Bytes(const T &record)
{
    return std::string(reinterpret_cast<const char *>(&record), sizeof record);
}

// The command record the driver should get: szData is given whole, NULs included.
std::string Command(int32_t nCommand, int32_t cbData, const std::string &szData = "")
{
    HW_COMMAND c;
    // Zeroing first makes every byte past the copied data, and any padding, zero as in the
    // expected record.
    std::memset(&c, 0, sizeof c);
    c.nCommand = nCommand;
    c.cbData = cbData;
    std::memcpy(c.szData, szData.data(), szData.size());
    return Bytes(c);
}

// Builds a zeroed record with the given enable flag and appends each time in order, nTime counting
// them.
AUTO_POWER_ON Schedule(int32_t bEnable, std::initializer_list<AUTO_POWER_ON_TIME> times)
{
    AUTO_POWER_ON s;
    std::memset(&s, 0, sizeof s);
    s.bEnable = bEnable;
    for (const AUTO_POWER_ON_TIME &t : times)
        s.rgTime[s.nTime++] = t;
    return s;
}

// Every byte of the record different, entries beyond nTime included.
AUTO_POWER_ON Patterned(int32_t nTime, int32_t bEnable)
{
    AUTO_POWER_ON s;
    auto *p = reinterpret_cast<uint8_t *>(&s);
    // Byte i holds (i * 7 + 1) mod 256: byte 0 is 1, byte 1 is 8, byte 37 is 4. Any field the code
    // copies, leaves stale or rewrites then shows in a byte comparison.
    for (size_t i = 0; i < sizeof s; ++i)
        p[i] = static_cast<uint8_t>(i * 7 + 1);
    s.nTime = nTime;
    s.bEnable = bEnable;
    return s;
}

// Only LOG_ERR messages count as reported errors in these tests.
std::vector<std::string> Errors()
{
    return sandbox::SyslogMessages(LOG_ERR);
}

// Each test gets a fresh simulator whose state file lives in a temporary directory; TearDown
// checks the simulator saw no violations, and only when SetUp got as far as creating it.
class BiosSandbox : public ::testing::Test {
  protected:
    void SetUp() override
    {
        SANDBOX_REQUIRED();
        sim = std::make_unique<qeltsim::Sim>(dir.file("sim.state"));
        sim->SetupBios("/dev");
        ASSERT_EQ(sim->BiosPath(), kBios);
    }
    void TearDown() override
    {
        if (sim) {
            EXPECT_TRUE(sim->Violations().empty());
        }
    }
    // The simulator's log line for a hardware command: request name, driver path, the arguments,
    // then "->" and the result.
    std::string HwCommandLine(const char *szCommand, const char *szResult = "0")
    {
        return "BIOSHWCMD " + kBios + " " + szCommand + " -> " + szResult;
    }

    testkit::TempDir dir;
    std::unique_ptr<qeltsim::Sim> sim;
};

TEST_F(BiosSandbox, CommandRecordsAsTheDriverGetsThem)
{
    const std::string x300(300, 'x');
    struct Case {
        const char *szName;
        int nCommand, cbData;
        const char *pData;
        std::string expected;
    };
    // The copy stops at cbData, at a NUL, or once the data field is full (127 bytes here); cbData
    // itself is sent as given, even 200, and a null pointer is fine with cbData 0.
    const Case cases[] = {
        {"no data", 0x5400, 0, nullptr, Command(0x5400, 0)},
        {"data cut to cbData", 0x5100, 3, "abcdef", Command(0x5100, 3, "abc")},
        {"data given, cbData 0", 0x5100, 0, "abc", Command(0x5100, 0)},
        {"127 bytes fill the field", 0x1234, 127, x300.c_str(),
         Command(0x1234, 127, std::string(127, 'x'))},
        {"cbData past the field stays as given", 0x1234, 200, x300.c_str(),
         Command(0x1234, 200, std::string(127, 'x'))},
        {"a NUL ends the copy", 0x5205, 5, "ab\0cd", Command(0x5205, 5, "ab")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        // Cleared per case so each case must produce exactly one request and one log line.
        sim->ClearLog();
        EXPECT_EQ(QELTExternalHwCommandSend(c.nCommand, c.cbData, c.pData), 0);
        EXPECT_EQ(sim->Received("BIOSHWCMD"), std::vector<std::string>{c.expected});
        EXPECT_EQ(sim->Log().size(), 1u);
    }
}

// The driver's answer is the function's result: 7 passes through, a -EIO answer becomes -1 with
// errno EIO, and a request that itself fails also returns -1.
TEST_F(BiosSandbox, CommandAnswerIsTheRequestsOwn)
{
    sim->SetResult("BIOSHWCMD", 7);
    EXPECT_EQ(QELTExternalHwCommandSend(0x5400, 0, nullptr), 7);
    sim->SetResult("BIOSHWCMD", -EIO);
    errno = 0;
    EXPECT_EQ(QELTExternalHwCommandSend(0x5500, 0, nullptr), -1);
    EXPECT_EQ(errno, EIO);
    sim->SetResult("BIOSHWCMD", 0);
    sim->FailRequest("BIOSHWCMD", kBios, 1, EINVAL);
    EXPECT_EQ(QELTExternalHwCommandSend(0x5600, 0, nullptr), -1);
    EXPECT_EQ(sim->Log(), (std::vector<std::string>{
                              HwCommandLine("0x5400 0 \"\"", "7"),
                              HwCommandLine("0x5500 0 \"\"", "-1 EIO"),
                              HwCommandLine("0x5600 0 \"\"", "-1 EINVAL (injected)"),
                          }));
    EXPECT_TRUE(Errors().empty()); // the BIOS path leaves reporting to the caller
}

// A negative length with data returns 0 and a null pointer returns -1, as does length 3 without
// data; none of the three reaches the driver.
TEST_F(BiosSandbox, NegativeLengthSendsNothing)
{
    EXPECT_EQ(QELTExternalHwCommandSend(0x5400, -1, "abc"), 0);
    EXPECT_EQ(QELTExternalHwCommandSend(0x5400, -1, nullptr), -1);
    EXPECT_EQ(QELTExternalHwCommandSend(0x5400, 3, nullptr), -1);
    EXPECT_TRUE(sim->Log().empty());
}

// With the driver node gone the open fails with ENOENT, and both the command and either schedule
// fail with -1 without logging anything.
TEST_F(BiosSandbox, DriverMissing)
{
    ASSERT_EQ(::unlink(kBios.c_str()), 0);
    errno = 0;
    EXPECT_EQ(QELTExternalBiosOpen(), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(QELTExternalHwCommandSend(0x5400, 0, nullptr), -1);
    AUTO_POWER_ON on = Schedule(1, {{0, 8, 0x1F}});
    AUTO_POWER_ON off = Schedule(0, {});
    EXPECT_EQ(QELTExternalAutoPowerOnHwSet(&on), -1);
    EXPECT_EQ(QELTExternalAutoPowerOnHwSet(&off), -1);
    EXPECT_TRUE(sim->Log().empty());
    EXPECT_TRUE(Errors().empty());
}

TEST_F(BiosSandbox, EnabledEmptyScheduleThenScheduleOn)
{
    // An enabled schedule with no times: every patterned byte past the two set fields is dropped,
    // so the driver gets a zeroed record with only bEnable set, followed by command 0x5700. The
    // log's "0 1" is nTime and then bEnable.
    AUTO_POWER_ON s = Patterned(0, 1);
    const AUTO_POWER_ON before = s;
    EXPECT_EQ(QELTExternalAutoPowerOnHwSet(&s), 0);
    EXPECT_EQ(sim->Received("BIOSSCHEDULE"), std::vector<std::string>{Bytes(Schedule(1, {}))});
    EXPECT_EQ(sim->Received("BIOSHWCMD"), std::vector<std::string>{Command(0x5700, 0)});
    EXPECT_EQ(sim->Log(), (std::vector<std::string>{"BIOSSCHEDULE " + kBios + " 0 1 -> 0",
                                                    HwCommandLine("0x5700 0 \"\"")}));
    EXPECT_EQ(Bytes(s), Bytes(before)); // converted in a copy
}

TEST_F(BiosSandbox, DisabledScheduleGoesAsGivenThenScheduleOff)
{
    // Unchecked when off: a count and times no enabled schedule could have go through too.
    for (int32_t nTime : {7, 100, 250, -3}) {
        SCOPED_TRACE(nTime);
        sim->ClearLog();
        // The disabled record is sent byte for byte, even with minute 77, hour 99 and all seven
        // day bits in its first entry, and is followed by command 0x5701.
        AUTO_POWER_ON s = Patterned(nTime, 0);
        s.rgTime[0] = {77, 99, 0xFF};
        const std::string sent = Bytes(s);
        EXPECT_EQ(QELTExternalAutoPowerOnHwSet(&s), 0);
        EXPECT_EQ(sim->Received("BIOSSCHEDULE"), std::vector<std::string>{sent});
        EXPECT_EQ(sim->Received("BIOSHWCMD"), std::vector<std::string>{Command(0x5701, 0)});
    }
}

TEST_F(BiosSandbox, EnabledScheduleReachesTheDriverInUtc)
{
    // Times are {minute, hour, day bits}, converted to UTC with the day bits moved when the time
    // crosses midnight. Under UTC-8, 03:15 on bit 0x01 becomes 19:15 of the day before, bit 0x40,
    // so the bits wrap; under EST5, 22:00 on 0x40 becomes 03:00 on 0x01. The CET rule keeps summer
    // time all year, so the offset is two hours whatever the date.
    struct Case {
        const char *szTz;
        AUTO_POWER_ON_TIME in, out;
        AUTO_POWER_ON_TIME noonEveryDay; // 12:00 every day, moved
    };
    // clang-format off
    const Case cases[] = {
        {"UTC-8",                  {15, 3, 0x01}, {15, 19, 0x40}, {0, 4, 0x7F}},
        {"EST5",                   {0, 22, 0x40}, {0, 3, 0x01},   {0, 17, 0x7F}},
        {"IST-5:30",               {10, 0, 0x02}, {40, 18, 0x01}, {30, 6, 0x7F}},
        {"CET-1CEST,J1/0,J365/25", {30, 1, 0x04}, {30, 23, 0x02}, {0, 10, 0x7F}},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szTz);
        sim->ClearLog();
        ASSERT_EQ(::setenv("TZ", c.szTz, 1), 0);
        AUTO_POWER_ON s = Patterned(2, 1);
        s.rgTime[0] = c.in;
        // Noon on all seven days (0x7F) keeps its days and only its hour moves, e.g. to 04:00
        // under UTC-8.
        s.rgTime[1] = {0, 12, 0x7F};
        ASSERT_EQ(QELTExternalAutoPowerOnHwSet(&s), 0);
        EXPECT_EQ(sim->Received("BIOSSCHEDULE"),
                  std::vector<std::string>{Bytes(Schedule(1, {c.out, c.noonEveryDay}))});
        EXPECT_EQ(sim->Received("BIOSHWCMD"), std::vector<std::string>{Command(0x5700, 0)});
    }
}

TEST_F(BiosSandbox, ScheduleTheRecordCannotHoldIsRefusedUnsent)
{
    struct Case {
        const char *szName;
        int32_t nTime;
        AUTO_POWER_ON_TIME last;
    };
    // More than 100 entries, a negative count, hour 24 or minute 60 each make the call return -1
    // before anything is sent, and the library's error record keeps the sentinel.
    const Case cases[] = {
        {"101 entries", 101, {0, 0, 0x01}},
        {"a negative count", -1, {0, 0, 0x01}},
        {"hour 24", 3, {0, 24, 0x01}},
        {"minute 60", 3, {60, 0, 0x01}},
    };
    QLIBCErrorSet(0x1234, "sentinel", 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        AUTO_POWER_ON s = Schedule(1, {});
        s.nTime = c.nTime;
        for (AUTO_POWER_ON_TIME &t : s.rgTime)
            t = {0, 6, 0x01};
        // The bad entry is put last within the count, capped at index 99 when the count is 101,
        // where it is a valid time, so that case is refused by the count alone.
        if (c.nTime > 0)
            s.rgTime[std::min(c.nTime, 100) - 1] = c.last;
        EXPECT_EQ(QELTExternalAutoPowerOnHwSet(&s), -1);
    }
    EXPECT_TRUE(sim->Log().empty());
    EXPECT_EQ(QLIBCErrorGetCode(), 0x1234);

    // Bad times beyond the count are not looked at.
    AUTO_POWER_ON s = Schedule(1, {{0, 6, 0x01}});
    // Only entries below nTime are checked: this out-of-range second entry is never looked at.
    s.rgTime[1] = {60, 24, 0xFF};
    EXPECT_EQ(QELTExternalAutoPowerOnHwSet(&s), 0);
}

TEST_F(BiosSandbox, RefusedScheduleGetsNoCommand)
{
    AUTO_POWER_ON s = Schedule(1, {{0, 6, 0x01}});
    ::setenv("TZ", "UTC0", 1);
    sim->SetResult("BIOSSCHEDULE", -EIO);
    EXPECT_EQ(QELTExternalAutoPowerOnHwSet(&s), -1);
    sim->SetResult("BIOSSCHEDULE", 0);
    sim->FailRequest("BIOSSCHEDULE", kBios, 1, EINVAL);
    s.bEnable = 0;
    EXPECT_EQ(QELTExternalAutoPowerOnHwSet(&s), -1);
    // Both refusals, a -EIO answer and an injected EINVAL, return -1 and are not followed by any
    // hardware command; the log line lists nTime, bEnable, then each entry.
    EXPECT_EQ(sim->Log(),
              (std::vector<std::string>{"BIOSSCHEDULE " + kBios + " 1 1 06:00 0x01 -> -1 EIO",
                                        "BIOSSCHEDULE " + kBios +
                                            " 1 0 06:00 0x01 -> -1 EINVAL (injected)"}));
    EXPECT_TRUE(Errors().empty());
}

// Any answer that is not negative, here 3, counts as accepted; the follow-up command 0x5701
// failing does not change the result of 0.
TEST_F(BiosSandbox, ScheduleTakenWhateverTheCommandDoes)
{
    AUTO_POWER_ON s = Schedule(0, {});
    sim->SetResult("BIOSSCHEDULE", 3); // only a negative answer is a refusal
    sim->FailRequest("BIOSHWCMD", kBios, 0, EIO);
    EXPECT_EQ(QELTExternalAutoPowerOnHwSet(&s), 0);
    EXPECT_EQ(sim->Log(),
              (std::vector<std::string>{"BIOSSCHEDULE " + kBios + " 0 0 -> 3",
                                        HwCommandLine("0x5701 0 \"\"", "-1 EIO (injected)")}));
}

// Models whose commands travel on the second serial port.
class Uart2Sandbox : public BiosSandbox {
  protected:
    void SetUp() override
    {
        // The flag is written only after the base setup succeeded; it sends the commands to the
        // serial port instead of the driver.
        BiosSandbox::SetUp();
        if (!IsSkipped() && !HasFailure())
            sandbox::WriteFile("/etc.defaults/qeltinfo.conf", "supportuart2=\"yes\"\n");
    }
};

TEST_F(Uart2Sandbox, CommandsAsCharacters)
{
    sandbox::SerialPort port;
    using namespace std::string_literals;
    struct Case {
        int nCommand;
        std::string chars;
    };
    // Each code becomes one or three characters. The cases beyond the table are pinned by example:
    // 0x0800 and 0x1000 send "8", 0x0905 and 0x1177 send ";", and the rest send a single NUL.
    const Case cases[] = {
        {0x4002, "4"},
        {0x4003, "5"},
        {0x5100, "B"},
        {0x5101, "@"},
        {0x5102, "A"},
        {0x5200, "8"},
        {0x5201, ":"},
        {0x5202, ";"},
        {0x5203, "7"},
        {0x5204, "9"},
        {0x5205, "LA1"},
        {0x5206, "LA2"},
        {0x5207, "LA3"},
        {0x5400, "1"},
        {0x5500, "q"},
        {0x5600, "p"},
        {0x5700, "s"},
        {0x5701, "r"},
        {0x5800, "u"},
        {0x5801, "t"},
        // Codes outside the table go by their second byte.
        {0x0800, "8"},
        {0x1000, "8"},
        {0x1234, "\0"s},
        {0x0905, ";"},
        {0x1177, ";"},
        {0x5208, "\0"s},
        {0x0000, "\0"s},
        {-1, "\0"s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.nCommand);
        EXPECT_EQ(QELTExternalHwCommandSend(c.nCommand, 0, nullptr), 0);
        EXPECT_EQ(port.ReadExactly(c.chars.size()), c.chars);
        // The port must then be empty: no extra byte, terminator or data follows the characters.
        EXPECT_EQ(port.Read(), "");
    }
    // The data stays behind; a negative length sends nothing.
    EXPECT_EQ(QELTExternalHwCommandSend(0x5100, 3, "xyz"), 0);
    EXPECT_EQ(QELTExternalHwCommandSend(0x5400, -1, "abc"), 0);
    EXPECT_EQ(QELTExternalHwCommandSend(0x5400, -1, nullptr), -1);
    // Only the "B" of 0x5100 arrives: its data is not sent, and neither negative-length call
    // writes anything.
    EXPECT_EQ(port.ReadExactly(1), "B");
    EXPECT_EQ(port.Read(), "");
    // On this model commands never reach the driver, and success logs nothing.
    EXPECT_TRUE(sim->Log().empty());
    EXPECT_TRUE(Errors().empty());
}

TEST_F(Uart2Sandbox, LineSetTo9600EightNoneOneRaw)
{
    sandbox::SerialPort port;
    // A pseudo-terminal's settings are shared by everyone who opens it, so this descriptor both
    // sets the wrong line and reads back what the command left.
    int fd = ::open(port.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    // Start from anything else: 1200 baud, 7E2, canonical with echo and flow control.
    ::cfsetispeed(&t, B1200);
    ::cfsetospeed(&t, B1200);
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS;
    t.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);

    EXPECT_EQ(QELTExternalHwCommandSend(0x5400, 0, nullptr), 0);
    EXPECT_EQ(port.ReadExactly(1), "1");
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::close(fd);
    EXPECT_EQ(::cfgetispeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    // No local mode at all remains: no canonical input, echo or signal characters.
    EXPECT_EQ(t.c_lflag, 0u);
}

TEST_F(Uart2Sandbox, PowerCommandsWaitBeforeSending)
{
    sandbox::SerialPort port;
    // Lower bounds only: a sleep never ends early, however busy the machine.
    for (auto [nCommand, chars, waitNs] :
         {std::tuple{0x5301, "3", 1200000000LL}, std::tuple{0x5302, "2", 600000000LL}}) {
        SCOPED_TRACE(chars);
        timespec start{}, end{};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        EXPECT_EQ(QELTExternalHwCommandSend(nCommand, 0, nullptr), 0);
        ::clock_gettime(CLOCK_MONOTONIC, &end);
        EXPECT_EQ(port.ReadExactly(1), chars);
        // Seconds and nanoseconds are combined into one count, so a negative nanosecond difference
        // is absorbed by the seconds.
        long long elapsed =
            (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
        EXPECT_GE(elapsed, waitNs);
    }
}

// No SerialPort is created here, so /dev/ttyS1 is absent: the send returns -1 and logs one error
// carrying errno 2 and its text.
TEST_F(Uart2Sandbox, PortMissing)
{
    EXPECT_EQ(QELTExternalHwCommandSend(0x5400, 0, nullptr), -1);
    EXPECT_EQ(Errors(), std::vector<std::string>{"open uart2 error, error=(2)No such file or "
                                                 "directory"});
    EXPECT_TRUE(sim->Log().empty());
}

TEST_F(Uart2Sandbox, NothingWrittenIsAFailure)
{
    // A regular file stands in for the port: the line setup does not apply and is no failure.
    sandbox::WriteFile("/dev/ttyS1", "");
    // A regular file rejects the terminal settings, yet the write works and the three characters
    // are appended.
    EXPECT_EQ(QELTExternalHwCommandSend(0x5205, 0, nullptr), 0);
    EXPECT_EQ(sandbox::ReadFile("/dev/ttyS1"), "LA1");
    // A file that may not grow takes no byte.
    std::string answer = testkit::InChild([] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{0, 0};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return std::string("setrlimit failed");
        return std::to_string(QELTExternalHwCommandSend(0x5400, 0, nullptr));
    });
    EXPECT_EQ(answer, "-1");
    EXPECT_EQ(sandbox::ReadFile("/dev/ttyS1"), "LA1");
    std::vector<std::string> errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    // Only the prefix is fixed, since the errno text depends on the system.
    EXPECT_EQ(errors[0].rfind("write to uart2 error, error=(", 0), 0u) << errors[0];
}

TEST_F(Uart2Sandbox, ScheduleToTheDriverAndItsCommandToThePort)
{
    // The schedule still goes to the driver, converted to UTC (03:15 on 0x01 becomes 19:15 on
    // 0x40), but its follow-up command goes to the port as "s" or "r"; the disabled record is sent
    // as given.
    sandbox::SerialPort port;
    ::setenv("TZ", "UTC-8", 1);
    AUTO_POWER_ON on = Schedule(1, {{15, 3, 0x01}});
    EXPECT_EQ(QELTExternalAutoPowerOnHwSet(&on), 0);
    EXPECT_EQ(port.ReadExactly(1), "s");
    AUTO_POWER_ON off = Schedule(0, {{15, 3, 0x01}});
    EXPECT_EQ(QELTExternalAutoPowerOnHwSet(&off), 0);
    EXPECT_EQ(port.ReadExactly(1), "r");
    EXPECT_EQ(sim->Received("BIOSSCHEDULE"),
              (std::vector<std::string>{Bytes(Schedule(1, {{15, 19, 0x40}})), Bytes(off)}));
    EXPECT_TRUE(sim->Received("BIOSHWCMD").empty());
}

// Refused before any device is opened: a fault that went on would open /dev/ttyS1 or
// /dev/qeltbios, which here are the sandbox's (absent) ones.
TEST(ExternalArguments, OnlyAMissingScheduleRecordsAnError)
{
    SANDBOX_REQUIRED();
    // The sentinel shows which refusal writes the library's error record: null data with length 5
    // leaves it, while a null schedule sets QLIB_ERR_BAD_PARAMETERS and its source file.
    QLIBCErrorSet(0x1234, "sentinel", 1);
    EXPECT_EQ(QELTExternalHwCommandSend(0x5400, 5, nullptr), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), 0x1234);

    EXPECT_EQ(QELTExternalAutoPowerOnHwSet(nullptr), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    EXPECT_STREQ(QLIBCErrorGetFile(), "external/external_auto_power_on_hw_set.cpp");
}

} // namespace
