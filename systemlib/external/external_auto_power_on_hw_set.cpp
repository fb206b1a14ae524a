// The hardware controller's two channels: the BIOS driver, which takes fixed records, and on
// "supportuart2" models the second serial port, on which a command is one to three characters.
#include "external/external_auto_power_on_hw_set.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <syslog.h>
#include <unistd.h>

#include "kit.hpp"
#include "qlibc_internal.hpp"

namespace qelt::external {
namespace {

constexpr const char *kBiosDevice = "/dev/qeltbios";
constexpr const char *kUart2Device = "/dev/ttyS1";
// Literal numbers: the driver's own, which _IOWR would not reproduce on every build target.
constexpr unsigned long kRequestSchedule = 0xC1344B13ul;  // AUTO_POWER_ON, read-write
constexpr unsigned long kRequestHwCommand = 0xC0884B01ul; // HW_COMMAND, read-write

struct SerialCode {
    int nCommand;
    std::string_view chars;
    long lWaitUs; // before the port is opened: the controller needs it after these two
};
// clang-format off
constexpr SerialCode kSerialCodes[] = {
    {0x4002, "4",   0},       {0x4003, "5", 0},
    {0x5100, "B",   0},       {0x5101, "@", 0},       {0x5102, "A", 0},
    {0x5200, "8",   0},       {0x5201, ":", 0},       {0x5202, ";", 0},
    {0x5203, "7",   0},       {0x5204, "9", 0},
    {0x5205, "LA1", 0},       {0x5206, "LA2", 0},     {0x5207, "LA3", 0},
    {0x5301, "3",   1200000}, {0x5302, "2", 600000},
    {0x5400, "1",   0},       {0x5500, "q", 0},       {0x5600, "p", 0},
    {HW_CMD_SCHEDULE_ON, "s", 0}, {HW_CMD_SCHEDULE_OFF, "r", 0},
    {0x5800, "u",   0},       {0x5801, "t", 0},
};
// clang-format on

// Where bit i of a weekday mask lands is kRot[day + i]; day 0 is the previous day, 1 the same
// day, 2 the next day.
constexpr uint8_t kRot[9] = {0x40, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x01};

SerialCode SerialCodeOf(int nCommand)
{
    for (const SerialCode &c : kSerialCodes)
        if (c.nCommand == nCommand)
            return c;
    switch ((nCommand >> 8) & 0xFF) {
    case 0x08:
    case 0x10:
        return {nCommand, "8", 0};
    case 0x09:
    case 0x11:
        return {nCommand, ";", 0};
    default:
        return {nCommand, std::string_view("\0", 1), 0};
    }
}

// Sleeps the whole time, also when signals interrupt it.
void Wait(long lMicroseconds)
{
    timespec left{lMicroseconds / 1000000, (lMicroseconds % 1000000) * 1000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int SendToUart2(int nCommand)
{
    const SerialCode code = SerialCodeOf(nCommand);
    if (code.lWaitUs > 0)
        Wait(code.lWaitUs);
    kit::UniqueFd fd(::open(kUart2Device, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        syslog(LOG_ERR, "open uart2 error, error=(%d)%s", err, std::strerror(err));
        return -1;
    }
    if (QLIBCUartSetup(fd.get()) != 0)
        return -1;
    // A short write still reached the controller in part; only nothing written fails.
    if (QLIBCProcWrite(fd.get(), code.chars.data(), code.chars.size()) <= 0) {
        const int err = errno;
        syslog(LOG_ERR, "write to uart2 error, error=(%d)%s", err, std::strerror(err));
        return -1;
    }
    return 0;
}

int SendToBios(int nCommand, int cbData, const char *pData)
{
    HW_COMMAND command;
    std::memset(&command, 0, sizeof command);
    command.nCommand = nCommand;
    command.cbData = cbData;
    if (pData != nullptr) {
        // A string copy: a NUL in the data ends it, and the last byte stays NUL.
        const size_t cbCopy =
            std::min<size_t>(static_cast<size_t>(cbData), sizeof command.szData - 1);
        std::strncpy(command.szData, pData, cbCopy);
    }
    kit::UniqueFd fd(QELTExternalBiosOpen());
    if (!fd)
        return -1;
    return QELTPlatformIoctl(fd.get(), kBiosDevice, kRequestHwCommand, &command);
}

} // namespace

long LocalToUtcSeconds(time_t now)
{
    ::tzset(); // reads TZ afresh, as localtime does, and sets timezone
    long lDst = 0;
    struct tm local;
    if (::localtime_r(&now, &local) != nullptr && local.tm_isdst == 1) {
        local.tm_isdst = 0;
        const time_t asStandard = ::mktime(&local);
        if (asStandard != static_cast<time_t>(-1))
            lDst = static_cast<long>(asStandard - now);
    }
    return ::timezone - lDst;
}

bool ConvertToUtc(const AUTO_POWER_ON &in, AUTO_POWER_ON &out, long lToUtc)
{
    std::memset(&out, 0, sizeof out);
    out.nTime = in.nTime;
    out.bEnable = in.bEnable;
    constexpr int32_t nMaxTimes = sizeof in.rgTime / sizeof in.rgTime[0];
    if (in.nTime < 0 || in.nTime > nMaxTimes)
        return false;
    // Both carry the sign of the offset: minus 5:30 is -5 hours and -30 minutes.
    const long lHours = lToUtc / 3600;
    const long lMinutes = lToUtc % 3600 / 60;
    for (int32_t i = 0; i < in.nTime; ++i) {
        const AUTO_POWER_ON_TIME &t = in.rgTime[i];
        if (t.uMinute > 59 || t.uHour > 23)
            return false;
        const long m = t.uMinute + lMinutes;
        const long carry = m < 0 ? -1 : m > 59 ? 1 : 0;
        const long h = t.uHour + carry + lHours + 24;
        // Only a zone a day or more away from UTC gets here, which no mask can express.
        if (h < 0 || h >= 3 * 24)
            return false;
        const long day = h / 24;
        uint8_t uWeekdays = 0;
        for (int bit = 0; bit < 7; ++bit)
            if (t.uWeekdays & (1u << bit))
                uWeekdays |= kRot[day + bit];
        out.rgTime[i].uMinute = static_cast<uint8_t>((m + 60) % 60);
        out.rgTime[i].uHour = static_cast<uint8_t>(h % 24);
        out.rgTime[i].uWeekdays = uWeekdays;
    }
    return true;
}

} // namespace qelt::external

extern "C" int QELTExternalBiosOpen(void)
{
    return ::open(qelt::external::kBiosDevice, O_RDWR);
}

extern "C" int QELTExternalHwCommandSend(int nCommand, int cbData, const char *pData)
{
    using namespace qelt::external;
    if (cbData != 0 && pData == nullptr)
        return -1;
    const bool bUart2 = QLIBCConfSupportUart2() != 0;
    if (cbData < 0)
        return 0;
    return bUart2 ? SendToUart2(nCommand) : SendToBios(nCommand, cbData, pData);
}

extern "C" int QELTExternalAutoPowerOnHwSet(AUTO_POWER_ON *pAutoPowerOn)
{
    using namespace qelt::external;
    if (pAutoPowerOn == nullptr) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    const bool bEnable = pAutoPowerOn->bEnable != 0;
    // Off: the caller's record goes as it is, unchecked. On: a converted copy, and a schedule
    // that does not fit the record is refused before the driver sees anything.
    AUTO_POWER_ON utc;
    if (bEnable && !ConvertToUtc(*pAutoPowerOn, utc, LocalToUtcSeconds(::time(nullptr))))
        return -1;
    kit::UniqueFd fd(QELTExternalBiosOpen());
    if (!fd)
        return -1;
    if (QELTPlatformIoctl(fd.get(), kBiosDevice, kRequestSchedule, bEnable ? &utc : pAutoPowerOn) <
        0)
        return -1;
    // Sent while the schedule's descriptor is still open; the driver already holds the schedule,
    // so the command's own result does not change the answer.
    (void)QELTExternalHwCommandSend(bEnable ? HW_CMD_SCHEDULE_ON : HW_CMD_SCHEDULE_OFF, 0, nullptr);
    return 0;
}
