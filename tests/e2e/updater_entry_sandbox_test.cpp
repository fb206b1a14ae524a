// The updater program's entry, end to end in the appliance sandbox: the command line, the
// start lines, the refusals, the side modes' precedence and the updater directory, read back
// from the exit status, stdout, syslog, the update log and the progress file.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "sandbox.hpp"
#include "updater.h"

namespace {

using sandbox::RunResult;

constexpr const char *kProgress = "/tmp/update.progress";
constexpr const char *kUpdateLog = "/var/log/qeltupdate.log";

// Runs the updater with `args`; with `argv0` it is started under that name (as by a shell
// that found it through PATH, or by a relative or odd path).
RunResult Updater(const std::vector<std::string> &args, const std::string &argv0 = "",
                  const std::string &cwd = "")
{
    std::vector<std::string> argv;
    if (argv0.empty()) {
        argv.push_back(sandbox::UpdaterPath());
    } else {
        argv = {"bash", "-c", "exec -a \"$0\" \"$@\"", argv0, sandbox::UpdaterPath()};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return sandbox::RunProgram(argv, {.cwd = cwd});
}

// The product's syslog lines at LOG_ERR with their "file:line " prefix dropped.
std::vector<std::string> Logged()
{
    return sandbox::SyslogSince(0, LOG_ERR, sandbox::Prefix::Dropped);
}

bool WasLogged(const std::string &text)
{
    for (const std::string &t : Logged())
        if (t == text)
            return true;
    return false;
}

// The update log's messages, each line checked for its "YYYY/MM/DD HH:MM:SS<TAB>" stamp.
std::vector<std::string> UpdateLog()
{
    std::vector<std::string> messages;
    if (access(kUpdateLog, F_OK) != 0)
        return messages;
    std::istringstream in(sandbox::ReadFile(kUpdateLog));
    static const std::regex stamped(
        R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\t(.*)$)");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, stamped)) << "update-log line: " << line;
        messages.push_back(m.size() > 1 ? m[1].str() : line);
    }
    return messages;
}

std::string Progress()
{
    return access(kProgress, F_OK) == 0 ? sandbox::ReadFile(kProgress) : "<none>";
}

std::string Record(char phase, int value)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%c:%d:      ", phase, value);
    return buf;
}

TEST(UpdaterHelp, PrintsUsageAfterTheStartLines)
{
    SANDBOX_REQUIRED();
    RunResult r = Updater({"-h", "-Z"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    // The exact lines are pinned by the unit test of PrintUsage; here they must be all of -h.
    testing::internal::CaptureStdout();
    PrintUsage();
    EXPECT_EQ(r.out, testing::internal::GetCapturedStdout());
    EXPECT_TRUE(WasLogged("Start of the updater..."));
    EXPECT_EQ(UpdateLog(), std::vector<std::string>{"Start of the update..."});
    EXPECT_EQ(Progress(), "<none>");
}

// The start asks the kernel whether the boot files live on the boot device, on every
// invocation and before anything else: without the flag file that shows as one line first.
TEST(UpdaterStart, AsksTheUsbBootFlagFirst)
{
    SANDBOX_REQUIRED();
    for (const char *flag : {"", "1\n"}) {
        SCOPED_TRACE(flag);
        if (*flag)
            sandbox::SetKernelFlag("qelt_dyn_module", flag);
        const size_t from = sandbox::Syslog().size();
        ASSERT_EQ(Updater({"-h"}).exitCode, 0);
        const std::vector<std::string> messages =
            sandbox::SyslogSince(from, sandbox::kAnyLevel, sandbox::Prefix::Numbered);
        ASSERT_FALSE(messages.empty());
        if (*flag) {
            EXPECT_EQ(messages[0], "updater_start.cpp:N Start of the updater...");
        } else {
            ASSERT_GE(messages.size(), 2u);
            EXPECT_EQ(messages[0], "manutil/manutil_is_usb_boot.cpp(N): failed to open "
                                   "/proc/sys/kernel/qelt_dyn_module");
            EXPECT_EQ(messages[1], "updater_start.cpp:N Start of the updater...");
        }
    }
}

struct RefusalCase {
    const char *name;
    std::vector<std::string> args;
    const char *logged;
};

void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << c.name;
}

class UpdaterRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(UpdaterRefusal, EndsWithMinusOneAfterTheRefusalRecord)
{
    SANDBOX_REQUIRED();
    const RefusalCase &c = GetParam();
    RunResult r = Updater(c.args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Progress(), "A:-21:      ");
    EXPECT_TRUE(WasLogged(c.logged)) << ::testing::PrintToString(Logged());
    EXPECT_TRUE(WasLogged("Start of the updater..."));
    EXPECT_EQ(UpdateLog(), std::vector<std::string>{"Start of the update..."});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterRefusal,
    ::testing::Values(RefusalCase{"UnknownOption", {"-Z"}, "updater: invalid option [?]"},
                      RefusalCase{"InvalidBeforeHelp", {"-Z", "-h"}, "updater: invalid option [?]"},
                      RefusalCase{"MissingArgument", {"-g", "-v"}, "updater: invalid option [?]"},
                      RefusalCase{"FWithItsWord", {"-f", "x"}, "updater: invalid option [f]"},
                      RefusalCase{"BWithItsWord", {"-b", "y"}, "updater: invalid option [b]"},
                      RefusalCase{"HookIsCaseSensitive",
                                  {"-k", "Pre"},
                                  "updater: invalid option for -k [pre/post]"}),
    [](const auto &info) { return std::string(info.param.name); });

// Whatever a full update ends with, a failure must read the same on all three channels.
void ExpectFailedRun(const RunResult &r, int code)
{
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, code);
    EXPECT_EQ(Progress(), Record('A', -code));
    std::string line = "Failed to accomplish the update! (errno = " + std::to_string(code) + ")";
    EXPECT_EQ(UpdateLog(), (std::vector<std::string>{"Start of the update...", line}));
    EXPECT_TRUE(WasLogged(line));
}

TEST(UpdaterDirectory, OnlyLeadingSlashFailsWithCodeThree)
{
    SANDBOX_REQUIRED();
    RunResult r = Updater({}, "/updater", "/tmp");
    ExpectFailedRun(r, 3);
    EXPECT_TRUE(WasLogged("fail to chdir, errno = 2, No such file or directory"));
}

TEST(UpdaterDirectory, StartPathTooLongIsRefusedNotCut)
{
    SANDBOX_REQUIRED();
    // Cut to 255 characters and then at its last '/', this path would name /tmp/x, which exists.
    ASSERT_EQ(mkdir("/tmp/x", 0755), 0);
    RunResult r = Updater({}, "/tmp/x/" + std::string(300, 'y') + "/updater", "/");
    ExpectFailedRun(r, 3);
    EXPECT_TRUE(WasLogged("fail to chdir, errno = 36, File name too long"));
}

TEST(UpdaterDirectory, AbsolutePathTooLongForTheSettingFailsWithCodeThree)
{
    SANDBOX_REQUIRED();
    // Entered as ".", the directory's absolute path does not fit the 256-byte setting.
    std::string deep = "/tmp/" + std::string(200, 'a') + "/" + std::string(100, 'b');
    ASSERT_EQ(sandbox::RunProgram({"mkdir", "-p", deep}).exitCode, 0);
    RunResult r = Updater({}, "./updater", deep);
    ExpectFailedRun(r, 3);
    EXPECT_TRUE(
        WasLogged("fail to get current directory, errno = 34, Numerical result out of range"))
        << ::testing::PrintToString(Logged());
}

// A bare start name means the upd@te directory of the chosen volume; which volume wins shows
// in whether that directory is entered.
struct BareNameCase {
    const char *name;
    std::vector<std::string> args;
    bool emmc;
    const char *existing; // the one upd@te directory made for the case
    bool entered;
};

void PrintTo(const BareNameCase &c, std::ostream *os)
{
    *os << c.name;
}

class UpdaterBareName : public ::testing::TestWithParam<BareNameCase> {};

TEST_P(UpdaterBareName, EntersTheVolumesUpdateDirectory)
{
    SANDBOX_REQUIRED();
    const BareNameCase &c = GetParam();
    if (c.emmc)
        sandbox::WriteFile("/etc.defaults/qeltinfo.conf", "support_emmc_boot=\"yes\"\n");
    ASSERT_EQ(sandbox::RunProgram({"mkdir", "-p", c.existing}).exitCode, 0);
    RunResult r = Updater(c.args, "updater", "/");
    ASSERT_TRUE(r.exited);
    if (c.entered) {
        EXPECT_NE(r.exitCode, 3);
        EXPECT_FALSE(WasLogged("fail to chdir, errno = 2, No such file or directory"));
    } else {
        ExpectFailedRun(r, 3);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterBareName,
    ::testing::Values(
        BareNameCase{"DefaultVolume", {}, false, "/volume1/upd@te", true},
        BareNameCase{"DefaultVolumeMissing", {}, false, "/volume2/upd@te", false},
        BareNameCase{"ChosenVolume", {"-v", "/volume2"}, false, "/volume2/upd@te", true},
        BareNameCase{"EmmcGroupAfterVolume", {"-v", "/volume2", "-g"}, true, "/tmp/upd@te", true},
        BareNameCase{"EmmcVolumeAfterGroup", {"-g", "-v", "/volume2"}, true, "/tmp/upd@te", false},
        BareNameCase{"GroupOffEmmcKeepsVolume", {"-g"}, false, "/tmp/upd@te", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(UpdaterSideModes, DiskCheckIsRefusedOnTheInstalledSystem)
{
    SANDBOX_REQUIRED();
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-d", "/volume1/upd@te"},
          std::vector<std::string>{"-a", "/x", "-d", "/volume1/upd@te"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        RunResult r = Updater(args);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 255);
        EXPECT_TRUE(WasLogged("Bad parameters: is network install: 0"));
        EXPECT_FALSE(WasLogged("fail to verify recover patch at /x/.qelt/patch"));
        // Side modes write no progress record and never reach the failure tail.
        EXPECT_EQ(Progress(), "<none>");
        EXPECT_EQ(UpdateLog().back(), "Start of the update...");
    }
}

TEST(UpdaterSideModes, VerificationOfARootWithoutPatchFails)
{
    SANDBOX_REQUIRED();
    RunResult r = Updater({"-a", "/tmpRoot"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_TRUE(WasLogged("fail to verify recover patch at /tmpRoot/.qelt/patch"));
    EXPECT_EQ(Progress(), "<none>");
}

TEST(UpdaterSideModes, PreCheckAndHooksStayOutOfTheFullUpdate)
{
    SANDBOX_REQUIRED();
    // No texts lie beside the program here: the pre-check cannot run its checks.
    struct SideCase {
        std::vector<std::string> args;
        int exitCode;
    };
    for (const SideCase &c : {SideCase{{"-p"}, 62}, SideCase{{"-k", "pre"}, 0},
                              SideCase{{"-k", "post"}, 0}, SideCase{{"-k", "post", "-p"}, 62}}) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        RunResult r = Updater(c.args);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(Progress(), "<none>");
        EXPECT_EQ(UpdateLog().back(), "Start of the update...");
    }
}

TEST(UpdaterSideModes, InstallationEnvironmentIgnoresPreCheckAndHooks)
{
    SANDBOX_REQUIRED();
    sandbox::SetInitrd(false);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-p"}, std::vector<std::string>{"-k", "post"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        ASSERT_EQ(unlink(kUpdateLog) == 0 || errno == ENOENT, true);
        RunResult r = Updater(args);
        ASSERT_TRUE(r.exited);
        // The full update ran: whatever it ended with, it is not a side mode's result.
        EXPECT_NE(r.exitCode, 0);
        ExpectFailedRun(r, r.exitCode);
    }
}

TEST(UpdaterEnvironment, NcqScriptRunsOnlyInTheInstallationEnvironment)
{
    SANDBOX_REQUIRED();
    const char *script = "/usr/qelt/etc/rc.d/J30DisableNCQ.sh";
    sandbox::WriteFile(script, "#!/bin/sh\necho ran >> /tmp/ncq\n", 0755);

    // Installed system: the script is not looked at.
    RunResult r = Updater({"-a", "/tmpRoot"});
    ASSERT_TRUE(r.exited);
    EXPECT_NE(access("/tmp/ncq", F_OK), 0);
    EXPECT_FALSE(WasLogged("Disable NCQ done"));

    sandbox::SetInitrd(false);
    r = Updater({"-a", "/tmpRoot"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(sandbox::ReadFile("/tmp/ncq"), "ran\n");
    EXPECT_TRUE(WasLogged("Disable NCQ done"));

    // A failing script is run but not reported as done.
    sandbox::WriteFile(script, "#!/bin/sh\necho failed >> /tmp/ncq2\nexit 1\n", 0755);
    r = Updater({"-a", "/tmpRoot"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(sandbox::ReadFile("/tmp/ncq2"), "failed\n");
    size_t done = 0;
    for (const std::string &t : Logged())
        done += t == "Disable NCQ done";
    EXPECT_EQ(done, 1u);
}

} // namespace
