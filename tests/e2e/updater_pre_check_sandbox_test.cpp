// The pre-check and the upgrade hooks as the user interface starts them: the updater program
// with -p (and -l) or -k, started from the directory that holds its texts and the patch record,
// read back from the exit status and "/tmp/customized_reason".
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "sandbox.hpp"

namespace {

using sandbox::RunResult;

constexpr const char *kDir = "/usr/qelt/upd@te";
constexpr const char *kResult = "/tmp/customized_reason";

// Runs the updater under the start path <kDir>/updater, as the user interface starts it.
RunResult Updater(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"bash", "-c", "exec -a \"$0\" \"$@\"",
                                     std::string(kDir) + "/updater", sandbox::UpdaterPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return sandbox::RunProgram(argv, {.cwd = "/"});
}

std::string Result()
{
    return access(kResult, F_OK) == 0 ? sandbox::ReadFile(kResult) : "<none>";
}

void InstalledSystem(int build)
{
    sandbox::WriteFile("/etc.defaults/qeltinfo.conf", "unique=\"qelt_x\"\n");
    sandbox::WriteFile("/etc.defaults/VERSION",
                       "majorversion=\"6\"\nminorversion=\"0\"\nbuildphase=\"0\"\nbuildnumber=\"" +
                           std::to_string(build) + "\"\n");
    sandbox::WriteFile(
        std::string(kDir) + "/VERSION",
        "unique=\"qelt_x\"\nmajorversion=\"7\"\nminorversion=\"0\"\nbuildphase=\"0\"\n"
        "buildnumber=\"20000\"\nextractsize=\"1\"\npackageextractsize=\"1\"\n"
        "indexdbextractsize=\"1\"\nqelthdpackimgextractsize=\"1\"\n");
    sandbox::WriteFile(
        std::string(kDir) + "/texts/enu/strings",
        "not_enough_version=\"Update to %s first.\"\nnever_support_desc=\"Gone:\"\n");
    for (const char *lang : {"ger", "deutsch"})
        sandbox::WriteFile(std::string(kDir) + "/texts/" + lang + "/strings",
                           "not_enough_version=\"Zuerst %s installieren.\"\n");
    // Where a language code that climbs out of texts/ would lead.
    sandbox::WriteFile(std::string(kDir) + "/enu/strings", "not_enough_version=\"%n%n%s\"\n");
}

struct PreCheckCase {
    const char *name;
    int build;
    std::vector<std::string> args;
    int exitCode;
    const char *result;
};

void PrintTo(const PreCheckCase &c, std::ostream *os)
{
    *os << c.name;
}

class UpdaterPreCheck : public ::testing::TestWithParam<PreCheckCase> {};

TEST_P(UpdaterPreCheck, ExitsWithItsStatus)
{
    SANDBOX_REQUIRED();
    const PreCheckCase &c = GetParam();
    InstalledSystem(c.build);
    sandbox::WriteFile(kResult, "stale\n");
    RunResult r = Updater(c.args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(Result(), c.result);
    EXPECT_EQ(access("/tmp/update.progress", F_OK), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterPreCheck,
    ::testing::Values(
        PreCheckCase{"NothingToReport", 20000, {"-p"}, 0, "can_continue=yes\nreason=\n"},
        PreCheckCase{"VersionTooOld",
                     7000,
                     {"-p"},
                     62,
                     "can_continue=no\nreason=Update to ORW 6.0-7321 first.\n"},
        PreCheckCase{"Language",
                     7000,
                     {"-p", "-l", "ger"},
                     62,
                     "can_continue=no\nreason=Zuerst ORW 6.0-7321 installieren.\n"},
        PreCheckCase{"EmptyLanguageKeepsTheDefault",
                     7000,
                     {"-l", "", "-p"},
                     62,
                     "can_continue=no\nreason=Update to ORW 6.0-7321 first.\n"},
        PreCheckCase{"LongLanguageIsCut",
                     7000,
                     {"-p", "-l", "deutschland"},
                     62,
                     "can_continue=no\nreason=Zuerst ORW 6.0-7321 installieren.\n"},
        PreCheckCase{"HostileLanguage", 7000, {"-p", "-l", "../enu"}, 62, "<none>"},
        PreCheckCase{
            "WinsOverTheHooks", 20000, {"-k", "pre", "-p"}, 0, "can_continue=yes\nreason=\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A program directory that anyone but root may change: its texts (one of them a format, all of
// them HTML the user interface shows) and its patch record are not read. The installed build
// asks for the version text, so a run that read them would write it.
struct UntrustedCase {
    const char *name;
    std::function<void()> scene;
    std::string named; // the path the refusal names
};

void PrintTo(const UntrustedCase &c, std::ostream *os)
{
    *os << c.name;
}

class UpdaterPreCheckUntrusted : public ::testing::TestWithParam<UntrustedCase> {};

TEST_P(UpdaterPreCheckUntrusted, CannotCarryOutItsChecks)
{
    SANDBOX_REQUIRED();
    const UntrustedCase &c = GetParam();
    InstalledSystem(7000);
    for (const char *dir : {"/usr/qelt", kDir})
        ASSERT_EQ(chmod(dir, 0755), 0) << dir;
    c.scene();
    sandbox::WriteFile(kResult, "stale\n");
    RunResult r = Updater({"-p"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 62);
    EXPECT_EQ(Result(), "<none>");
    const std::regex refusal("^only_root_may_change\\.cpp:[0-9]+ " + c.named +
                             " \\(owner [0-9]+, mode [0-7]{4}\\) .*: the update is not run from "
                             "there$");
    const std::vector<std::string> logged = sandbox::SyslogSince(0, LOG_ERR);
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string &l) {
        return std::regex_match(l, refusal);
    })) << ::testing::PrintToString(logged);
}

constexpr uid_t kUser = 1000;
const std::string kTexts = std::string(kDir) + "/texts/enu/strings";

INSTANTIATE_TEST_SUITE_P(
    Scenes, UpdaterPreCheckUntrusted,
    ::testing::Values(
        UntrustedCase{"DirWritableByAll", [] { ASSERT_EQ(chmod(kDir, 0777), 0); }, kDir},
        UntrustedCase{"DirAclForAUser", [] { sandbox::GrantUserAcl(kDir, kUser); }, kDir},
        UntrustedCase{"TextsOfAnotherUser",
                      [] { ASSERT_EQ(chown(kTexts.c_str(), kUser, kUser), 0); }, kTexts},
        UntrustedCase{"DirAboveWritableByAll", [] { ASSERT_EQ(chmod("/usr/qelt", 0777), 0); },
                      "/usr/qelt"}),
    [](const auto &info) { return std::string(info.param.name); });

// The sandbox's own PID namespace hands out process ids in order, so the ids used by a run,
// less those of a run that starts no child, count the children the updater started.
int PidsUsedBy(const std::vector<std::string> &args)
{
    auto nextPid = [] { return std::stoi(sandbox::RunProgram({"sh", "-c", "echo $$"}).out); };
    const int before = nextPid();
    EXPECT_EQ(Updater(args).exitCode, 0);
    return nextPid() - before;
}

TEST(UpdaterHooks, EachModeRunsOneTableWithOneChild)
{
    SANDBOX_REQUIRED();
    SKIP_UNDER_QEMU_USER("each child it forks also takes a process id for the emulator's own "
                         "thread, so the ids used no longer count the children");
    InstalledSystem(20000);
    const int base = PidsUsedBy({"-h"});
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-k", "pre"}, std::vector<std::string>{"-k", "post"},
          std::vector<std::string>{"-k", "pre", "-k", "post"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_EQ(PidsUsedBy(args) - base, 1);
        EXPECT_EQ(Result(), "<none>");
    }
}

} // namespace
