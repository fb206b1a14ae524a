// The reboot replacement on the appliance's own /sbin, whose reboot, poweroff and halt are the
// sandbox's recording fakes, with the simulated BIOS driver at /dev/qeltbios. Nothing here may
// run outside the sandbox: every case starts with SANDBOX_REQUIRED().
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "child.hpp"
#include "qeltsim.hpp"
#include "sandbox.hpp"
#include "testkit.hpp"
#include "updater.h"

namespace {

// The four /sbin paths that Sbin reports on; the install and restore under test rename, copy and
// relink exactly these, and each case compares them with the state SetUp found.
const std::string kReboot = "/sbin/reboot";
const std::string kBackup = "/sbin/reboot.bak";
const std::string kPoweroff = "/sbin/poweroff";
const std::string kHalt = "/sbin/halt";
// The pid file that scheduling reads to find the daemon it must wait for; NoDaemonToWaitFor and
// DaemonGetsFiveSecondsThenSigkill write or remove it.
const std::string kPidFile = "/var/run/kelmd.pid";
// SetUp writes the updater here and makes it the working directory; the install finds "updater"
// relative to that directory, which is why unlinking "updater" makes the new reboot fail.
const std::string kUpdaterDir = "/volume1/upd@te";
// Written as the updater, so a replaced reboot shows in Describe as "file:0755:" followed by
// exactly this text.
const std::string kUpdaterProgram = "#!/bin/sh\n# the updater\nexit 0\n";
// Where the simulator must place its BIOS device under /dev; SetUp asserts this before any case
// runs.
const std::string kBios = "/dev/qeltbios";

// A day at 00:00 UTC, so that a time of day is added as seconds.
constexpr time_t kMidnight = 19675 * 86400;

// The clock the tests hand to scheduling: a fixed time, and pauses that are only recorded, each
// given to onSleep (with its 1-based number) so a test can act "during" it.
time_t gNow = 0;
// Every pause scheduling asked for, in seconds and in call order; cases compare the whole vector,
// e.g. {1, 1, 1} for three one-second waits.
std::vector<unsigned> gSlept;
// Runs inside FakeSleep, so a case can end or check the daemon at a chosen pause; it captures test
// locals and must be cleared before they go out of scope.
std::function<void(size_t)> gOnSleep;

// Behaves like time(): it stores into p only when p is non-null and always returns gNow, so the
// scheduler sees whatever time a case set.
time_t FakeTime(time_t *p)
{
    if (p)
        *p = gNow;
    return gNow;
}

// Records the pause and calls the hook with the new count, so the first pause passes 1 and the
// sixth passes 6; it returns 0, as a sleep that ran to the end would.
unsigned FakeSleep(unsigned seconds)
{
    gSlept.push_back(seconds);
    if (gOnSleep)
        gOnSleep(gSlept.size());
    return 0;
}

// Handed to SetNextPowerOnWith so that the system time comes from gNow and no pause really waits.
const REBOOT_CLOCK kFakeClock = {FakeTime, FakeSleep};

// The input is taken as UTC seconds since the epoch; for example, At(23, 58, 30) is kMidnight +
// 82800 + 3480 + 30 = kMidnight + 86310.
time_t At(int hour, int min, int sec)
{
    return kMidnight + hour * 3600 + min * 60 + sec;
}

// The raw bytes of the struct, padding included, which makes a comparison with what the driver
// received a byte-for-byte comparison.
std::string Bytes(const AUTO_POWER_ON &s)
{
    return std::string(reinterpret_cast<const char *>(&s), sizeof s);
}

// The schedule as the driver receives it: one enabled time, every day.
std::string Schedule(int minute, int hour)
{
    AUTO_POWER_ON s;
    // Zeroes every byte, padding and unused time slots included, so that two schedules built from
    // the same minute and hour always compare equal as bytes.
    std::memset(&s, 0, sizeof s);
    s.nTime = 1;
    s.bEnable = 1;
    // Minute first, then hour, then the day field; for example, Schedule(2, 12) is the bytes of a
    // daily 12:02 power-on.
    s.rgTime[0] = {static_cast<uint8_t>(minute), static_cast<uint8_t>(hour), 0x7F};
    return Bytes(s);
}

// What the module logged at LOG_ERR since `from`, without its "updater_reboot.cpp:<line> ".
std::vector<std::string> Logged(size_t from)
{
    std::vector<std::string> out;
    // Only LOG_ERR lines after the mark are read, and of those only lines from updater_reboot.cpp
    // are kept, so other modules' errors never reach a case's expected list.
    for (const std::string &message : sandbox::SyslogSince(from, LOG_ERR))
        if (message.rfind("updater_reboot.cpp:", 0) == 0)
            out.push_back(sandbox::RewritePrefix(message, sandbox::Prefix::Dropped));
    return out;
}

// A path as a short text: "none", "dir", "link:<target>", or "file:<mode>:<contents>".
std::string Describe(const std::string &path)
{
    struct stat st;
    // lstat rather than stat, so a link is reported as a link even when it dangles, as with
    // "link:/nowhere".
    if (::lstat(path.c_str(), &st) != 0)
        return "none";
    if (S_ISDIR(st.st_mode))
        return "dir";
    if (S_ISLNK(st.st_mode)) {
        char target[256] = {};
        ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        // When readlink fails it returns -1, and the target is then empty instead of a string
        // built from a negative length.
        return "link:" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    char mode[8];
    // Only the permission bits are kept, as four octal digits: a mode of 0755 gives "0755", which
    // fits in the 8-byte buffer.
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    return "file:" + std::string(mode) + ":" + sandbox::ReadFile(path);
}

// One Describe string for each path; the defaulted == compares all four, so any single change in
// /sbin fails the comparison.
struct SbinState {
    std::string reboot, backup, poweroff, halt;
    bool operator==(const SbinState &) const = default;
};

// Used by gtest in failure messages to show all four paths on one line.
void PrintTo(const SbinState &s, std::ostream *os)
{
    *os << "{reboot " << s.reboot << " | bak " << s.backup << " | poweroff " << s.poweroff
        << " | halt " << s.halt << "}";
}

// The fields come in the order reboot, backup, poweroff, halt, which is also the order of
// InstallCase::after.
SbinState Sbin()
{
    return {Describe(kReboot), Describe(kBackup), Describe(kPoweroff), Describe(kHalt)};
}

// Counts only poweroff calls made with no arguments, which is how the power-off after scheduling
// is invoked; "halt -f" and any poweroff with arguments are not counted.
size_t PoweroffCalls()
{
    size_t n = 0;
    for (const sandbox::Call &c : sandbox::Calls())
        if (c.program == kPoweroff && c.args.empty())
            ++n;
    return n;
}

class RebootSandbox : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Comes first, so that no later step of SetUp, such as touching /dev or /sbin, can run
        // outside the sandbox.
        SANDBOX_REQUIRED();
        // The simulator keeps its state in a file inside the fixture's temporary directory.
        sim = std::make_unique<qeltsim::Sim>(dir.file("sim.state"));
        sim->SetupBios("/dev");
        ASSERT_EQ(sim->BiosPath(), kBios);
        ASSERT_EQ(::setenv("TZ", "UTC0", 1), 0); // the schedule reaches the driver unchanged
        // The original reboot, captured before any case changes it; cases later rewrite it from
        // this text by stripping the "file:0755:" prefix.
        fake = "file:0755:" + sandbox::ReadFile(kReboot);
        // The expected starting layout: reboot is a program, there is no backup, and poweroff and
        // halt are links to reboot.
        original = {fake, "none", "link:" + kReboot, "link:" + kReboot};
        ASSERT_EQ(Sbin(), original);
        sandbox::WriteFile(kUpdaterDir + "/updater", kUpdaterProgram, 0755);
        ASSERT_EQ(::chdir(kUpdaterDir.c_str()), 0);
        // Noon; with no pid file and the fake clock, cases that schedule from it expect
        // Schedule(2, 12).
        gNow = At(12, 0, 0);
        // gSlept and gOnSleep are globals, so they are reset here so that nothing carries over
        // from an earlier case.
        gSlept.clear();
        gOnSleep = nullptr;
        // The syslog mark that Logged(from) counts from, so each case sees only the lines it
        // caused.
        from = sandbox::Syslog().size();
    }
    void TearDown() override
    {
        // The hook may capture locals of a finished test body, so it is dropped before anything
        // else runs.
        gOnSleep = nullptr;
        // sim is null when SetUp stopped before creating it; otherwise the simulator must have
        // recorded no violations.
        if (sim) {
            EXPECT_TRUE(sim->Violations().empty());
        }
        (void)::chdir("/");
    }

    // Declared before sim, so it is built first and destroyed last, and the state file outlives
    // the simulator that uses it.
    testkit::TempDir dir;
    std::unique_ptr<qeltsim::Sim> sim;
    std::string fake; // the original reboot program, as Describe shows it
    SbinState original;
    size_t from = 0;
};

// ---- The time of the next power-on --------------------------------------------------------

TEST_F(RebootSandbox, NextPowerOnTimeWrapsOnceIntoTheHourAndTheDay)
{
    struct Case {
        int sec, min, hour, offset, minute, hourOut;
    };
    // Traced through the cases: minute + offset, plus one when the seconds are 30 or more, carried
    // into the hour and then the day. For 23:58:30 + 2 this is 58 + 2 + 1 = 61, which gives minute
    // 1 and hour 24, wrapping to 0; for 10:15:29 + 2 it is 17 with hour 10.
    const Case cases[] = {
        {30, 58, 23, 2, 1, 0},  {29, 15, 10, 2, 17, 10}, {29, 59, 10, 1, 0, 11},
        {30, 59, 10, 1, 1, 11}, {45, 59, 23, 1, 1, 0},   {0, 0, 0, 2, 2, 0},
        {59, 57, 23, 2, 0, 0},  {29, 57, 23, 2, 59, 23}, {30, 12, 7, 1, 14, 7},
        {0, 58, 22, 2, 0, 23},  {31, 0, 0, 1, 2, 0},     {29, 58, 23, 1, 59, 23},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.hour << ":" << c.min << ":" << c.sec << " +" << c.offset);
        // -1 is a value the call never returns, so a call that left either output unset fails the
        // check.
        int minute = -1, hour = -1;
        NextPowerOnTime(c.sec, c.min, c.hour, c.offset, &minute, &hour);
        EXPECT_EQ(minute, c.minute);
        EXPECT_EQ(hour, c.hourOut);
    }
}

TEST_F(RebootSandbox, InstalledSystemSchedulesTwoMinutesAheadInLocalTime)
{
    struct Case {
        const char *tz;
        time_t now;
        int minute, hour; // as the driver gets them, in UTC
    };
    // With an offset of two minutes, 10:15:29 gives 10:17 but 10:15:30 gives 10:18, because 30
    // seconds rounds up.
    const Case cases[] = {
        {"UTC0", At(23, 58, 30), 1, 0},
        {"UTC0", At(10, 15, 29), 17, 10},
        {"UTC0", At(10, 15, 30), 18, 10},
        {"UTC0", At(0, 0, 0), 2, 0},
        // Local 23:58:30 is 04:58:30 UTC: 00:01 local goes out as 05:01.
        {"EST5", At(4, 58, 30), 1, 5},
        // Local 10:15:29 is 04:45:29 UTC: 10:17 local goes out as 04:47.
        {"IST-5:30", At(4, 45, 29), 47, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.tz << " " << c.now);
        // Each case sets its own zone; the conversion back to UTC shows in the bytes the driver
        // receives.
        ASSERT_EQ(::setenv("TZ", c.tz, 1), 0);
        sim->ClearLog();
        gNow = c.now;
        sim->SetBiosClock(1, 2, 3); // not the clock of the installed system
        EXPECT_EQ(SetNextPowerOnWith(&kFakeClock), 0);
        EXPECT_EQ(sim->Received("BIOSSCHEDULE"),
                  std::vector<std::string>{Schedule(c.minute, c.hour)});
        // No BIOSCLOCK request may appear: the time comes from FakeTime, so the BIOS clock set
        // just above must go unused.
        for (const std::string &line : sim->Log())
            EXPECT_EQ(line.find("BIOSCLOCK"), std::string::npos) << line;
    }
    // No daemon pid file was written, so scheduling never waited.
    EXPECT_TRUE(gSlept.empty());
    EXPECT_TRUE(Logged(from).empty());
}

TEST_F(RebootSandbox, InstallationEnvironmentSchedulesOneMinuteAheadOnTheBiosClock)
{
    sandbox::SetInitrd(false);
    struct Case {
        uint8_t sec, min, hour;
        int minute, hourOut;
    };
    // The offset here is one minute with the same rounding: for 10:59:30, 59 + 1 + 1 = 61 gives
    // 11:01, and for 23:59:45 the result wraps to 00:01.
    const Case cases[] = {
        {29, 59, 10, 0, 11},  {30, 59, 10, 1, 11}, {45, 59, 23, 1, 0},
        {29, 58, 23, 59, 23}, {0, 0, 0, 1, 0},     {30, 15, 10, 17, 10},
    };
    gNow = At(12, 34, 56); // the system clock, which must not count here
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.hour) << ":" << int(c.min) << ":" << int(c.sec));
        sim->ClearLog();
        sim->SetBiosClock(c.sec, c.min, c.hour);
        EXPECT_EQ(SetNextPowerOnWith(&kFakeClock), 0);
        EXPECT_EQ(sim->Received("BIOSSCHEDULE"),
                  std::vector<std::string>{Schedule(c.minute, c.hourOut)});
        const std::vector<std::string> log = sim->Log();
        ASSERT_FALSE(log.empty());
        // The clock is read from the driver first, and that read succeeds with 0, before the
        // schedule is sent.
        EXPECT_EQ(log[0], "BIOSCLOCK " + kBios + " -> 0");
    }
    EXPECT_TRUE(Logged(from).empty());
}

// ---- Failures to schedule, and the power-off that then does not happen ------------------------

struct FailCase {
    const char *name;
    // Selects the installed-system path (true) or the installation environment (false) through
    // sandbox::SetInitrd.
    bool initrd;
    // Breaks the simulator or its device before the attempt; message is the single LOG_ERR line
    // that one failed attempt must produce.
    std::function<void(qeltsim::Sim &)> setup;
    std::string message;
};

void PrintTo(const FailCase &c, std::ostream *os)
{
    *os << c.name;
}

class ScheduleFailure : public RebootSandbox, public ::testing::WithParamInterface<FailCase> {};

TEST_P(ScheduleFailure, LoggedAndNoPowerOff)
{
    const FailCase &c = GetParam();
    sandbox::SetInitrd(c.initrd);
    // A valid BIOS clock, so that each case fails only through its own setup.
    sim->SetBiosClock(0, 15, 10);
    c.setup(*sim);
    EXPECT_EQ(SetNextPowerOnWith(&kFakeClock), -1);
    EXPECT_EQ(Logged(from), std::vector<std::string>{c.message});
    // Started as reboot: handled, but the unit stays on.
    EXPECT_EQ(UPDTRunAsReboot("/sbin/reboot"), 0);
    // The reboot path schedules again and fails the same way, so the same message is logged a
    // second time.
    EXPECT_EQ(Logged(from), (std::vector<std::string>{c.message, c.message}));
    EXPECT_EQ(PoweroffCalls(), 0u);
    // No program at all was run, so the failed schedule is never followed by a power-off.
    EXPECT_TRUE(sandbox::Calls().empty());
}

// ClockOutOfRange reads the clock without error but gives minute 200, so the failure comes at the
// scheduling step and shows its message rather than the clock message.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScheduleFailure,
    ::testing::Values(
        FailCase{"DriverMissing", false, [](qeltsim::Sim &) { ::unlink(kBios.c_str()); },
                 "Failed to get device."},
        FailCase{"ClockRequestRefused", false,
                 [](qeltsim::Sim &s) { s.SetResult("BIOSCLOCK", -EIO); },
                 "Failed to get current time."},
        FailCase{"ClockRequestFails", false,
                 [](qeltsim::Sim &s) { s.FailRequest("BIOSCLOCK", kBios, 0, EINVAL); },
                 "Failed to get current time."},
        FailCase{"ClockOutOfRange", false, [](qeltsim::Sim &s) { s.SetBiosClock(0, 200, 10); },
                 "Failed to set next power-on. please do it manually."},
        FailCase{"ScheduleRefusedInstallation", false,
                 [](qeltsim::Sim &s) { s.SetResult("BIOSSCHEDULE", -EIO); },
                 "Failed to set next power-on. please do it manually."},
        FailCase{"ScheduleRefusedInstalled", true,
                 [](qeltsim::Sim &s) { s.SetResult("BIOSSCHEDULE", -EIO); },
                 "Failed to set next power-on. please do it manually."}),
    [](const ::testing::TestParamInfo<FailCase> &info) { return info.param.name; });

// ---- The control daemon -------------------------------------------------------------------

TEST_F(RebootSandbox, NoDaemonToWaitFor)
{
    // A daemon that has already gone: its pid is free.
    pid_t gone = ::fork();
    // A child that exits at once and is then reaped, so its pid no longer names a live process.
    ASSERT_GE(gone, 0);
    if (gone == 0)
        ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(gone, &status, 0), gone);

    // "-" means no pid file. Every other entry is written as the file's contents, and each must
    // read as no daemon to wait for.
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"no pid file", "-"},
        {"empty", ""},
        {"zero", "0\n"},
        {"no number", "abc\n"},
        {"beyond 32 bits reads -1", "4294967295\n"},
        {"negative", "-7\n"},
        {"gone", std::to_string(gone) + "\n"},
    };
    for (const auto &[name, contents] : cases) {
        SCOPED_TRACE(name);
        ::unlink(kPidFile.c_str());
        if (contents != "-")
            sandbox::WriteFile(kPidFile, contents);
        sim->ClearLog();
        // Each case must schedule at once: exactly one schedule reaches the driver, and no pause
        // is taken.
        EXPECT_EQ(SetNextPowerOnWith(&kFakeClock), 0);
        EXPECT_EQ(sim->Received("BIOSSCHEDULE").size(), 1u);
    }
    EXPECT_TRUE(gSlept.empty());
    EXPECT_TRUE(Logged(from).empty());
}

// A stand-in for the control daemon: a child that lives until its pipe is closed, or until it
// is killed.
struct Daemon {
    pid_t pid = -1;
    int release = -1; // closing it ends the daemon

    // The child blocks reading the pipe. Once the parent closes the write end, read returns 0 and
    // the child exits with 0, so its status tells an orderly end apart from a SIGKILL.
    void Start()
    {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[1]);
            char c;
            while (::read(fds[0], &c, 1) != 0) {
            }
            ::_exit(0);
        }
        ::close(fds[0]);
        // Only the parent now holds the write end, so closing release is the one way to end the
        // daemon other than killing it.
        release = fds[1];
    }
    // Ends it (when asked) and reaps it: an unreaped child still counts as alive. Its wait
    // status, or -1 when it has not ended within 30 seconds (a kill that never came).
    int Reap(bool end)
    {
        if (end && release >= 0) {
            ::close(release);
            release = -1;
        }
        // A pidfd becomes readable once the process has ended, which allows waiting with a timeout
        // without reaping it early.
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0)
            return -1;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 30000);
        ::close(fd);
        int status = 0;
        // Reaps only after poll reported the end. A timeout, a poll error or a failed waitpid all
        // give -1.
        if (ready != 1 || ::waitpid(pid, &status, WNOHANG) != pid)
            return -1;
        // Cleared so that the destructor does not signal a pid that has already been reaped.
        pid = -1;
        return status;
    }
    // Kills and reaps a daemon left running, e.g. after a failed assertion, so that no child
    // outlives its case.
    ~Daemon()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (release >= 0)
            ::close(release);
    }
};

TEST_F(RebootSandbox, DaemonGetsFiveSecondsThenSigkill)
{
    // The text exactly as the module logs it, one line per second left, counting down from 5.
    const std::string waiting = "Waiting for kelmd terminatation --- ";
    const std::vector<std::string> allWaits = {waiting + "5", waiting + "4", waiting + "3",
                                               waiting + "2", waiting + "1"};
    struct Case {
        const char *name;
        // The 1-based pause during which the daemon is ended through its pipe.
        size_t endsDuringWait; // 0: never
        std::vector<std::string> messages;
        std::vector<unsigned> slept;
        bool killed;
    };
    std::vector<std::string> withKill = allWaits;
    withKill.push_back("Send SIGKILL to Kelmd");
    // As traced: the daemon is checked before each one-second pause, so ending it in the third
    // pause leaves three messages and three pauses. After the fifth pause there is no further
    // check, so the kill and the three-second pause follow anyway.
    const Case cases[] = {
        {"ends during the first wait", 1, {waiting + "5"}, {1}, false},
        {"ends during the third wait",
         3,
         {waiting + "5", waiting + "4", waiting + "3"},
         {1, 1, 1},
         false},
        // Not tested again after the fifth wait: the kill and the pause come all the same.
        {"ends during the fifth wait", 5, withKill, {1, 1, 1, 1, 1, 3}, false},
        {"never ends", 0, withKill, {1, 1, 1, 1, 1, 3}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new daemon for each case; its destructor cleans up whatever the case left behind.
        Daemon daemon;
        ASSERT_NO_FATAL_FAILURE(daemon.Start());
        sandbox::WriteFile(kPidFile, std::to_string(daemon.pid) + "\n");
        gSlept.clear();
        sim->ClearLog();
        const size_t logFrom = sandbox::Syslog().size();
        int status = -1;
        bool scheduledBeforeTheLastPause = true;
        // Called with the pause count. At pause endsDuringWait it closes the pipe and reaps the
        // daemon; at the sixth pause (the three-second one) it reaps a daemon that only the
        // module's SIGKILL can have ended.
        gOnSleep = [&](size_t n) {
            if (n == c.endsDuringWait)
                status = daemon.Reap(true);
            // The SIGKILL has been sent by the three-second pause, the schedule not yet.
            if (n == 6) {
                if (c.killed)
                    status = daemon.Reap(false);
                // Records whether the schedule had reached the driver by the time of the last
                // pause.
                scheduledBeforeTheLastPause = !sim->Received("BIOSSCHEDULE").empty();
            }
        };
        EXPECT_EQ(SetNextPowerOnWith(&kFakeClock), 0);
        // Cleared here because the hook captures daemon and status, which end with this iteration.
        gOnSleep = nullptr;
        EXPECT_EQ(Logged(logFrom), c.messages);
        EXPECT_EQ(gSlept, c.slept);
        // gNow is 12:00:00 from SetUp, and two minutes later is 12:02, so every case sends
        // Schedule(2, 12).
        EXPECT_EQ(sim->Received("BIOSSCHEDULE"), std::vector<std::string>{Schedule(2, 12)});
        if (c.killed) {
            EXPECT_FALSE(scheduledBeforeTheLastPause);
            // Reap(false) does not close the pipe, so only the SIGKILL sent by the module can have
            // ended this daemon.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }
}

// ---- Installing and removing the replacement ----------------------------------------------

TEST_F(RebootSandbox, InstalledSystemReplaceThenRestore)
{
    const std::string updater = "file:0755:" + kUpdaterProgram;
    // On the installed system, reboot becomes the updater, the original moves to the backup, and
    // poweroff and halt become copies of it.
    EXPECT_EQ(UPDTReplaceReboot(), 0);
    // poweroff and halt become real copies of the original, which still answers to them.
    EXPECT_EQ(Sbin(), (SbinState{updater, fake, fake, fake}));
    EXPECT_EQ(sandbox::RunProgram({kPoweroff}).exitCode, 0);
    EXPECT_EQ(sandbox::RunProgram({kHalt, "-f"}).exitCode, 0);
    // Each copy still records its call under the name it was invoked by, with its arguments.
    const std::vector<sandbox::Call> calls = sandbox::Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].program, kPoweroff);
    EXPECT_EQ(calls[1].program, kHalt);
    EXPECT_EQ(calls[1].args, std::vector<std::string>{"-f"});

    EXPECT_EQ(UPDTRestoreReboot(), 0);
    // The restore brings back the exact starting layout, links included.
    EXPECT_EQ(Sbin(), original);
    // Removed, the replacement can be put in place again.
    EXPECT_EQ(UPDTReplaceReboot(), 0);
    EXPECT_EQ(Sbin(), (SbinState{updater, fake, fake, fake}));
    EXPECT_EQ(UPDTRestoreReboot(), 0);
    EXPECT_EQ(Sbin(), original);
    EXPECT_TRUE(Logged(from).empty());
}

TEST_F(RebootSandbox, InstallationEnvironmentTouchesOnlyReboot)
{
    sandbox::SetInitrd(false);
    EXPECT_EQ(UPDTReplaceReboot(), 0);
    // Here poweroff and halt stay links to /sbin/reboot; only reboot and the backup change.
    EXPECT_EQ(Sbin(), (SbinState{"file:0755:" + kUpdaterProgram, fake, "link:" + kReboot,
                                 "link:" + kReboot}));
    EXPECT_EQ(UPDTRestoreReboot(), 0);
    EXPECT_EQ(Sbin(), original);
    EXPECT_TRUE(Logged(from).empty());
    EXPECT_TRUE(sandbox::Calls().empty());
}

// The restore puts poweroff and halt back as links to reboot only on the installed system,
// where the install made them copies. Here they start as nothing the restore would make: a
// program of their own and a link elsewhere.
TEST_F(RebootSandbox, RestoreRelinksPoweroffAndHaltOnlyOnTheInstalledSystem)
{
    const std::string updater = "file:0755:" + kUpdaterProgram;
    const std::string ownPoweroff = "#!/bin/sh\n# its own poweroff\n";
    struct Case {
        const char *name;
        bool initrd;
        SbinState after;
    };
    const Case cases[] = {
        {"installation environment",
         false,
         {fake, "none", "file:0700:" + ownPoweroff, "link:/bin/busybox"}},
        {"installed system", true, {fake, "none", "link:" + kReboot, "link:" + kReboot}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::SetInitrd(c.initrd);
        // A replaced layout is built by hand: the updater as reboot, the original as backup, and
        // poweroff and halt left as nothing the install would make.
        for (const std::string &p : {kReboot, kBackup, kPoweroff, kHalt})
            ::unlink(p.c_str());
        sandbox::WriteFile(kReboot, kUpdaterProgram, 0755);
        sandbox::WriteFile(kBackup, fake.substr(std::strlen("file:0755:")), 0755);
        sandbox::WriteFile(kPoweroff, ownPoweroff, 0700);
        ASSERT_EQ(::symlink("/bin/busybox", kHalt.c_str()), 0);
        ASSERT_EQ(Sbin(),
                  (SbinState{updater, fake, "file:0700:" + ownPoweroff, "link:/bin/busybox"}));
        EXPECT_EQ(UPDTRestoreReboot(), 0);
        // The backup is returned to reboot in both modes. Only on the installed system are
        // poweroff and halt replaced by links to reboot, whatever they were before.
        EXPECT_EQ(Sbin(), c.after);
    }
    EXPECT_TRUE(Logged(from).empty());
    EXPECT_TRUE(sandbox::Calls().empty());
}

TEST_F(RebootSandbox, ALinkedRebootIsCopiedAsALink)
{
    // On some systems reboot itself is a link to the service manager.
    ASSERT_EQ(::rename(kReboot.c_str(), "/sbin/systemctl"), 0);
    ASSERT_EQ(::symlink("systemctl", kReboot.c_str()), 0);
    EXPECT_EQ(UPDTReplaceReboot(), 0);
    // The backup and both copies keep the link with its relative target rather than following it
    // to the program.
    EXPECT_EQ(Sbin(), (SbinState{"file:0755:" + kUpdaterProgram, "link:systemctl", "link:systemctl",
                                 "link:systemctl"}));
    EXPECT_EQ(UPDTRestoreReboot(), 0);
    // After the restore, reboot is the link again, and poweroff and halt are relinked to
    // /sbin/reboot.
    EXPECT_EQ(Sbin(), (SbinState{"link:systemctl", "none", "link:" + kReboot, "link:" + kReboot}));
}

struct InstallCase {
    const char *name;
    bool initrd;
    std::function<void()> setup;
    int result;
    std::vector<std::string> messages;
    // What /sbin holds afterwards; "fake" stands for the original program.
    std::vector<std::string> after; // reboot, bak, poweroff, halt
};

void PrintTo(const InstallCase &c, std::ostream *os)
{
    *os << c.name;
}

class InstallFailure : public RebootSandbox, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallFailure, StopsAtTheFirstFailureUndoingNothing)
{
    const InstallCase &c = GetParam();
    sandbox::SetInitrd(c.initrd);
    c.setup();
    EXPECT_EQ(UPDTReplaceReboot(), c.result);
    EXPECT_EQ(Logged(from), c.messages);
    // The placeholder "fake" is replaced with the description of the original that SetUp captured.
    std::vector<std::string> after = c.after;
    for (std::string &s : after)
        if (s == "fake")
            s = fake;
    // Checked before indexing, so a malformed case fails without reading past the end.
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(Sbin(), (SbinState{after[0], after[1], after[2], after[3]}));
    // A failed install must not run reboot, poweroff or halt.
    EXPECT_TRUE(sandbox::Calls().empty());
}

// poweroff or halt still a link to reboot, untouched by the install.
const std::string kLink = "link:/sbin/reboot";

// Traced from the expected results, the install runs its steps in order and stops at the first
// failure: a backup of any kind refuses it; reboot moves to the backup; poweroff and then halt are
// removed; on the installed system both become copies of the original; last, reboot is copied from
// "updater". Only that last failure returns 1; every earlier one returns -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallFailure,
    ::testing::Values(
        // A second install would put the first one's copy over the saved original.
        InstallCase{"SecondInstallRefused",
                    true,
                    [] { sandbox::WriteFile(kBackup, "saved original\n", 0700); },
                    -1,
                    {"backup file already exists."},
                    {"fake", "file:0700:saved original\n", kLink, kLink}},
        InstallCase{"BackupIsADirectory",
                    false,
                    [] { ASSERT_EQ(::mkdir(kBackup.c_str(), 0755), 0); },
                    -1,
                    {"backup file already exists."},
                    {"fake", "dir", kLink, kLink}},
        InstallCase{"BackupIsADanglingLink",
                    true,
                    [] { ASSERT_EQ(::symlink("/nowhere", kBackup.c_str()), 0); },
                    -1,
                    {"backup file already exists."},
                    {"fake", "link:/nowhere", kLink, kLink}},
        InstallCase{"NoReboot",
                    true,
                    [] { ASSERT_EQ(::unlink(kReboot.c_str()), 0); },
                    -1,
                    {"failed to backup reboot binary."},
                    {"none", "none", kLink, kLink}},
        InstallCase{"NoPoweroff",
                    true,
                    [] { ASSERT_EQ(::unlink(kPoweroff.c_str()), 0); },
                    -1,
                    {"failed to remove original poweroff."},
                    {"none", "fake", "none", kLink}},
        InstallCase{"NoHalt",
                    true,
                    [] { ASSERT_EQ(::unlink(kHalt.c_str()), 0); },
                    -1,
                    {"failed to remove original halt."},
                    {"none", "fake", "none", "none"}},
        InstallCase{"NoUpdaterInstalled",
                    true,
                    [] { ASSERT_EQ(::unlink("updater"), 0); },
                    1,
                    {"failed to create new reboot."},
                    {"none", "fake", "fake", "fake"}},
        InstallCase{"NoUpdaterInstallation",
                    false,
                    [] { ASSERT_EQ(::unlink("updater"), 0); },
                    1,
                    {"failed to create new reboot."},
                    {"none", "fake", kLink, kLink}},
        // Names reach the shell as single words: a directory with a quote and a space in its
        // name is still where "updater" is copied from.
        InstallCase{"OddWorkingDirectory",
                    false,
                    [] {
                        // A quote, a space and a $(...) in one path; an updater found here and
                        // copied keeps its mode, 0750.
                        const std::string odd = "/volume1/it's a $(dir)";
                        sandbox::WriteFile(odd + "/updater", "odd\n", 0750);
                        ASSERT_EQ(::chdir(odd.c_str()), 0);
                    },
                    0,
                    {},
                    {"file:0750:odd\n", "fake", kLink, kLink}}),
    [](const ::testing::TestParamInfo<InstallCase> &info) { return info.param.name; });

TEST_F(RebootSandbox, ACopyCutShortIsAFailure)
{
    struct Case {
        const char *name;
        bool initrd;
        bool ignoreSignal; // cp then fails with its own status instead of being killed
        std::string result, message;
    };
    const Case cases[] = {
        {"fails with status 1", true, true, "1", "failed to create new poweroff."},
        // Ended by SIGXFSZ: 128 + 25, whether the shell reports it or the status shows the
        // signal itself (a shell that execs the command), never the 0 of the exit bits.
        {"ended by a signal", false, false, "153", "failed to create new reboot."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::SetInitrd(c.initrd);
        ::unlink(kBackup.c_str());
        ::unlink(kReboot.c_str());
        ::unlink(kPoweroff.c_str());
        ::unlink(kHalt.c_str());
        sandbox::WriteFile(kReboot, fake.substr(std::strlen("file:0755:")), 0755);
        ASSERT_EQ(::symlink(kReboot.c_str(), kPoweroff.c_str()), 0);
        ASSERT_EQ(::symlink(kReboot.c_str(), kHalt.c_str()), 0);
        const size_t logFrom = sandbox::Syslog().size();
        // The limits are set in a child only, so the test process can still write files
        // afterwards.
        const std::string answer = testkit::InChild([&] {
            // No file may grow past 0 bytes. A core limit of 1 byte keeps a killed cp from
            // dumping core anywhere, also through a core pipe.
            ::signal(SIGXFSZ, c.ignoreSignal ? SIG_IGN : SIG_DFL);
            // The size limit of 0 makes any write of file data fail or raise SIGXFSZ.
            rlimit core{1, 1};
            rlimit size{0, 0};
            if (::setrlimit(RLIMIT_CORE, &core) != 0 || ::setrlimit(RLIMIT_FSIZE, &size) != 0)
                return std::string("setrlimit failed");
            // The result is passed back as text, since it has to come back from the child.
            return std::to_string(UPDTReplaceReboot());
        });
        // With initrd true the first copy is poweroff; with false there are no copies, so the
        // first data written is the new reboot.
        EXPECT_EQ(answer, c.result);
        EXPECT_EQ(Logged(logFrom), std::vector<std::string>{c.message});
        // The backup was made under the same zero size limit and still reads as the original, so
        // that step writes no file data.
        EXPECT_EQ(Describe(kBackup), fake);
    }
}

TEST_F(RebootSandbox, RestoreWithoutBackupChangesNothing)
{
    for (bool initrd : {true, false}) {
        SCOPED_TRACE(initrd);
        sandbox::SetInitrd(initrd);
        const size_t logFrom = sandbox::Syslog().size();
        // With no backup, restore fails at once in both modes and touches nothing.
        EXPECT_EQ(UPDTRestoreReboot(), -1);
        EXPECT_EQ(Logged(logFrom), std::vector<std::string>{"backup file does not exist."});
        EXPECT_EQ(Sbin(), original);
    }
}

TEST_F(RebootSandbox, RestoreAfterAnInstallCutShortAtItsLastCopy)
{
    ASSERT_EQ(::unlink("updater"), 0);
    // It is cut short at the copy of the updater, after the backup and both copies were already in
    // place.
    EXPECT_EQ(UPDTReplaceReboot(), 1);
    const SbinState partial{"none", fake, fake, fake};
    EXPECT_EQ(Sbin(), partial);
    // No reboot to remove: the restore stops there, and the backup stays where it is.
    EXPECT_EQ(UPDTRestoreReboot(), -1);
    EXPECT_EQ(Logged(from), (std::vector<std::string>{"failed to create new reboot.",
                                                      "failed to remove replaced reboot."}));
    EXPECT_EQ(Sbin(), partial);
}

TEST_F(RebootSandbox, RestoreStopsWhereALinkIsMissing)
{
    struct Case {
        const char *name;
        std::string missing;
        std::string message;
        SbinState after;
    };
    const std::string updater = "file:0755:" + kUpdaterProgram;
    // As traced: the restore removes the replaced reboot, moves the backup back, and then removes
    // poweroff and halt in that order; it stops at the first one missing, so with no poweroff,
    // halt stays a copy.
    const std::vector<Case> cases = {
        {"no poweroff",
         kPoweroff,
         "failed to remove replaced poweroff.",
         {fake, "none", "none", fake}},
        {"no halt", kHalt, "failed to remove replaced halt.", {fake, "none", "none", "none"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(kBackup.c_str());
        ::unlink(kReboot.c_str());
        ::unlink(kPoweroff.c_str());
        ::unlink(kHalt.c_str());
        sandbox::WriteFile(kReboot, fake.substr(std::strlen("file:0755:")), 0755);
        ASSERT_EQ(::symlink(kReboot.c_str(), kPoweroff.c_str()), 0);
        ASSERT_EQ(::symlink(kReboot.c_str(), kHalt.c_str()), 0);
        ASSERT_EQ(UPDTReplaceReboot(), 0);
        ASSERT_EQ(::unlink(c.missing.c_str()), 0);
        const size_t logFrom = sandbox::Syslog().size();
        EXPECT_EQ(UPDTRestoreReboot(), -1);
        EXPECT_EQ(Logged(logFrom), std::vector<std::string>{c.message});
        EXPECT_EQ(Sbin(), c.after);
    }
}

// ---- Started as reboot --------------------------------------------------------------------

TEST_F(RebootSandbox, StartedAsRebootPowerCycles)
{
    sandbox::SetInitrd(false);
    // BIOS time 10:59:30 plus one minute, rounded up for 30 seconds, gives 11:01, so every
    // accepted name sends Schedule(1, 11).
    sim->SetBiosClock(30, 59, 10);
    struct Case {
        const char *argv0;
        int result;
    };
    // Only a name whose last part is exactly "reboot" is accepted; the case, a trailing slash and
    // a prefix all count as other names, which return 1.
    const Case cases[] = {
        {"/sbin/reboot", 0},
        {"reboot", 0},
        {"/usr/local/sbin/reboot", 0},
        {"/sbin/reboot.bak", 1},
        {"updater", 1},
        {"/volume1/upd@te/updater", 1},
        {"", 1},
        {"/sbin/", 1},
        {"REBOOT", 1},
        {"reboot/", 1},
        {"xreboot", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv0);
        sim->ClearLog();
        const size_t calls = sandbox::Calls().size();
        EXPECT_EQ(UPDTRunAsReboot(c.argv0), c.result);
        const std::vector<sandbox::Call> after = sandbox::Calls();
        if (c.result == 0) {
            EXPECT_EQ(sim->Received("BIOSSCHEDULE"), std::vector<std::string>{Schedule(1, 11)});
            ASSERT_EQ(after.size(), calls + 1);
            EXPECT_EQ(after.back().program, kPoweroff);
            EXPECT_TRUE(after.back().args.empty());
        } else {
            EXPECT_TRUE(sim->Log().empty());
            // For a name that is not reboot, nothing is sent to the driver and no program runs.
            EXPECT_EQ(after.size(), calls);
        }
    }
    EXPECT_TRUE(Logged(from).empty());
    // A null name returns -1, logs once, and sends nothing to the driver.
    EXPECT_EQ(UPDTRunAsReboot(nullptr), -1);
    EXPECT_EQ(Logged(from), std::vector<std::string>{"Invalid parameter."});
    EXPECT_TRUE(sim->Log().empty());
}

TEST_F(RebootSandbox, StartedAsRebootOnTheInstalledSystemReadsTheSystemClock)
{
    // While the replacement is in place, poweroff is a copy of the original program.
    ASSERT_EQ(UPDTReplaceReboot(), 0);
    // The real clock is used here rather than gNow. Expected schedules are worked out for both
    // ends of the call, so a change of second during the call still matches one of them.
    const time_t before = ::time(nullptr);
    EXPECT_EQ(UPDTRunAsReboot("/sbin/reboot"), 0);
    const time_t after = ::time(nullptr);
    std::vector<std::string> expected;
    for (time_t t : {before, after}) {
        struct tm utc;
        ASSERT_NE(::gmtime_r(&t, &utc), nullptr);
        int minute = 0, hour = 0;
        // Two minutes ahead in UTC, matching the UTC0 zone that SetUp set.
        NextPowerOnTime(utc.tm_sec, utc.tm_min, utc.tm_hour, 2, &minute, &hour);
        expected.push_back(Schedule(minute, hour));
    }
    const std::vector<std::string> received = sim->Received("BIOSSCHEDULE");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0] == expected[0] || received[0] == expected[1]);
    // The poweroff copy of the original records exactly one call with no arguments.
    EXPECT_EQ(PoweroffCalls(), 1u);
    EXPECT_TRUE(Logged(from).empty());
}

} // namespace
