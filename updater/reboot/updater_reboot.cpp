// The reboot replacement: while the updater stands in for /sbin/reboot, a reboot becomes a
// power cycle, an automatic power-on a minute or two ahead and then a power-off.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "common/exit_status.hpp"
#include "kit.hpp"
#include "kit_text.hpp"
#include "updater.h"

namespace {

constexpr const char *kReboot = "/sbin/reboot";
constexpr const char *kPoweroff = "/sbin/poweroff";
constexpr const char *kHalt = "/sbin/halt";
constexpr const char *kUpdaterFile = "updater"; // in the working directory, the updater's own
constexpr const char *kDaemonPidFile = "/var/run/kelmd.pid";
constexpr const char *kInitrd = "/initrd";
constexpr const char *kBiosDevice = "/dev/qeltbios";
// Literal: the driver's own number (read-write, 'K', 5, 7 bytes), which _IOWR need not give on
// every build target.
constexpr unsigned long kRequestBiosTime = 0xC0074B05ul;
constexpr uint8_t kEveryDay = 0x7F;
constexpr size_t kCommandSize = 4096;
constexpr int kDaemonWaits = 5;
constexpr unsigned kKillPauseSec = 3;
constexpr int kOffsetInstalled = 2;    // minutes ahead on the installed system
constexpr int kOffsetInstallation = 1; // and in the installation environment

// The BIOS clock as the driver fills it: plain numbers; the last four bytes are not read.
struct BIOS_TIME {
    uint8_t uSec;
    uint8_t uMin;
    uint8_t uHour;
    uint8_t rgRest[4];
};
static_assert(sizeof(BIOS_TIME) == 7, "the clock request carries 7 bytes");

const REBOOT_CLOCK kSystemClock = {::time, ::sleep};

std::string BackupPath()
{
    char sz[64];
    std::snprintf(sz, sizeof sz, "%s.bak", kReboot);
    return sz;
}

bool Exists(const char *szPath)
{
    struct stat st;
    return ::lstat(szPath, &st) == 0;
}

// Runs "<szProgram> <szFrom> <szTo>" through the shell and answers its exit status: 255 when no
// shell ran, and 128 + the signal for a command ended by one, since a copy or link cut short
// by a signal is not done and must never read as status 0.
int RunCommand(const char *szProgram, const char *szFrom, const char *szTo)
{
    char szCommand[kCommandSize];
    const int n = std::snprintf(szCommand, sizeof szCommand, "%s %s %s", szProgram,
                                kit::ShellQuote(szFrom).c_str(), kit::ShellQuote(szTo).c_str());
    if (n < 0 || static_cast<size_t>(n) >= sizeof szCommand)
        return 255;
    return updt::ExitStatusOf(std::system(szCommand));
}

// Gives the control daemon five seconds to end, then ends it.
void WaitForDaemon(const REBOOT_CLOCK &clock)
{
    const pid_t pid = QLIBCProcReadPidFile(kDaemonPidFile);
    if (pid <= 0)
        return;
    for (int n = kDaemonWaits; n >= 1; --n) {
        if (!QLIBCProcIsAlive(pid))
            return;
        syslog(LOG_ERR, "%s:%d Waiting for kelmd terminatation --- %d", __FILE__, __LINE__, n);
        clock.pfnSleep(1);
    }
    // Not asked again: five seconds were its chance to end by itself.
    syslog(LOG_ERR, "%s:%d Send SIGKILL to Kelmd", __FILE__, __LINE__);
    (void)::kill(pid, SIGKILL);
    clock.pfnSleep(kKillPauseSec);
}

struct ClockReading {
    int nSec, nMin, nHour, nOffset;
};

// The installed system keeps local time in the system clock; the installation environment
// has only the BIOS clock.
bool ReadClock(const REBOOT_CLOCK &clock, ClockReading &now)
{
    if (::access(kInitrd, F_OK) == 0) {
        const time_t t = clock.pfnTime(nullptr);
        ::tzset();
        struct tm local;
        if (::localtime_r(&t, &local) == nullptr) {
            syslog(LOG_ERR, "%s:%d Failed to get current time.", __FILE__, __LINE__);
            return false;
        }
        now = {local.tm_sec, local.tm_min, local.tm_hour, kOffsetInstalled};
        return true;
    }
    kit::UniqueFd fd(QELTExternalBiosOpen());
    if (!fd) {
        syslog(LOG_ERR, "%s:%d Failed to get device.", __FILE__, __LINE__);
        return false;
    }
    BIOS_TIME bios;
    std::memset(&bios, 0, sizeof bios);
    if (QELTPlatformIoctl(fd.get(), kBiosDevice, kRequestBiosTime, &bios) < 0) {
        syslog(LOG_ERR, "%s:%d Failed to get current time.", __FILE__, __LINE__);
        return false;
    }
    now = {bios.uSec, bios.uMin, bios.uHour, kOffsetInstallation};
    return true;
}

} // namespace

extern "C" void NextPowerOnTime(int nSec, int nMin, int nHour, int nOffset, int *pnMinute,
                                int *pnHour)
{
    int nMinute = nMin + nOffset + (nSec > 29 ? 1 : 0);
    if (nMinute > 59) {
        nMinute -= 60;
        ++nHour;
    }
    if (nHour > 23)
        nHour -= 24;
    *pnMinute = nMinute;
    *pnHour = nHour;
}

extern "C" int SetNextPowerOnWith(const REBOOT_CLOCK *pClock)
{
    const REBOOT_CLOCK &clock = pClock ? *pClock : kSystemClock;
    WaitForDaemon(clock);

    ClockReading now;
    if (!ReadClock(clock, now))
        return -1;
    int nMinute = 0, nHour = 0;
    NextPowerOnTime(now.nSec, now.nMin, now.nHour, now.nOffset, &nMinute, &nHour);

    AUTO_POWER_ON schedule;
    std::memset(&schedule, 0, sizeof schedule);
    schedule.nTime = 1;
    schedule.bEnable = 1;
    // A clock reading out of range gives a time the setter refuses; that is a failure too.
    schedule.rgTime[0].uMinute = static_cast<uint8_t>(nMinute);
    schedule.rgTime[0].uHour = static_cast<uint8_t>(nHour);
    schedule.rgTime[0].uWeekdays = kEveryDay;
    if (QELTExternalAutoPowerOnHwSet(&schedule) < 0) {
        syslog(LOG_ERR, "%s:%d Failed to set next power-on. please do it manually.", __FILE__,
               __LINE__);
        return -1;
    }
    return 0;
}

extern "C" int UPDTSetNextPowerOn(void)
{
    return SetNextPowerOnWith(&kSystemClock);
}

extern "C" int UPDTReplaceReboot(void)
{
    const std::string backup = BackupPath();
    // A second install would move the first install's copy onto the backup, and the original
    // program would be gone for good.
    if (Exists(backup.c_str())) {
        syslog(LOG_ERR, "%s:%d backup file already exists.", __FILE__, __LINE__);
        return -1;
    }
    if (::rename(kReboot, backup.c_str()) != 0) {
        syslog(LOG_ERR, "%s:%d failed to backup reboot binary.", __FILE__, __LINE__);
        return -1;
    }
    if (::access(kInitrd, F_OK) == 0) {
        // poweroff and halt link to reboot; they must keep the original program behind them.
        if (::unlink(kPoweroff) != 0) {
            syslog(LOG_ERR, "%s:%d failed to remove original poweroff.", __FILE__, __LINE__);
            return -1;
        }
        if (::unlink(kHalt) != 0) {
            syslog(LOG_ERR, "%s:%d failed to remove original halt.", __FILE__, __LINE__);
            return -1;
        }
        int status = RunCommand("/bin/cp -af", backup.c_str(), kPoweroff);
        if (status != 0) {
            syslog(LOG_ERR, "%s:%d failed to create new poweroff.", __FILE__, __LINE__);
            return status;
        }
        status = RunCommand("/bin/cp -af", backup.c_str(), kHalt);
        if (status != 0) {
            syslog(LOG_ERR, "%s:%d failed to create new halt.", __FILE__, __LINE__);
            return status;
        }
    }
    const int status = RunCommand("/bin/cp -af", kUpdaterFile, kReboot);
    if (status != 0) {
        syslog(LOG_ERR, "%s:%d failed to create new reboot.", __FILE__, __LINE__);
        return status;
    }
    return 0;
}

extern "C" int UPDTRestoreReboot(void)
{
    const std::string backup = BackupPath();
    if (::access(backup.c_str(), F_OK) != 0) {
        syslog(LOG_ERR, "%s:%d backup file does not exist.", __FILE__, __LINE__);
        return -1;
    }
    if (::unlink(kReboot) != 0) {
        syslog(LOG_ERR, "%s:%d failed to remove replaced reboot.", __FILE__, __LINE__);
        return -1;
    }
    if (::rename(backup.c_str(), kReboot) != 0) {
        syslog(LOG_ERR, "%s:%d failed to restore reboot binary.", __FILE__, __LINE__);
        return -1;
    }
    if (::access(kInitrd, F_OK) != 0)
        return 0;
    if (::unlink(kPoweroff) != 0) {
        syslog(LOG_ERR, "%s:%d failed to remove replaced poweroff.", __FILE__, __LINE__);
        return -1;
    }
    if (::unlink(kHalt) != 0) {
        syslog(LOG_ERR, "%s:%d failed to remove replaced halt.", __FILE__, __LINE__);
        return -1;
    }
    int status = RunCommand("/bin/ln -s", kReboot, kPoweroff);
    if (status != 0) {
        syslog(LOG_ERR, "%s:%d failed to restore poweroff.", __FILE__, __LINE__);
        return status;
    }
    status = RunCommand("/bin/ln -s", kReboot, kHalt);
    if (status != 0) {
        syslog(LOG_ERR, "%s:%d failed to restore halt.", __FILE__, __LINE__);
        return status;
    }
    return 0;
}

extern "C" int UPDTRunAsReboot(const char *szArgv0)
{
    if (szArgv0 == nullptr) {
        syslog(LOG_ERR, "%s:%d Invalid parameter.", __FILE__, __LINE__);
        return -1;
    }
    const char *szSlash = std::strrchr(szArgv0, '/');
    const char *szBase = szSlash ? szSlash + 1 : szArgv0;
    if (std::strcmp(szBase, "reboot") != 0)
        return 1;
    // A unit switched off without a power-on scheduled would stay off: only then no power-off.
    if (UPDTSetNextPowerOn() == 0)
        (void)std::system(kPoweroff);
    return 0;
}
