// The upgrade-path rule as one table: installed and patch versions and builds, the
// environment flags (installed system, installation environment, check against a disk), the
// code, the "extramsg" text in the message file, the rule's log line and the update-log line.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "analysis_fixture.hpp"
#include "sandbox.hpp"
#include "updater.h"

namespace {

using namespace analysis_fixture;

struct Installed {
    int32_t major, minor, versionCode, build, phase;
    const char *product;
};
struct Patch {
    int32_t major, build;
    const char *product;
};

struct RuleCase {
    const char *name;
    Installed sys;
    Patch patch;
    int bNoInitrd, bOnDisk;
    int code; // 0: allowed
    std::string extramsg;
    std::string logged;    // the rule's one log line, without its prefix
    std::string updateLog; // "" when nothing is written there
};

void PrintTo(const RuleCase &c, std::ostream *os)
{
    *os << c.name;
}

SYS_VERSION_INFO SysRecord(const Installed &i)
{
    SYS_VERSION_INFO sys = {};
    sys.nMajorVersion = i.major;
    sys.nMinorVersion = i.minor;
    sys.nVersionCode = i.versionCode;
    sys.nBuildNumber = i.build;
    sys.nBuildPhase = i.phase;
    snprintf(sys.szProductVersion, sizeof sys.szProductVersion, "%s", i.product);
    snprintf(sys.szUnique, sizeof sys.szUnique, "qelt_armada_x31");
    return sys;
}

PATCH_VERSION_INFO PatchRecord(const Patch &p)
{
    PATCH_VERSION_INFO patch = {};
    patch.nMajorVersion = p.major;
    patch.nMinorVersion = 1;
    patch.nVersionCode = p.major * 100 + 1;
    patch.nBuildNumber = p.build;
    snprintf(patch.szProductVersion, sizeof patch.szProductVersion, "%s", p.product);
    snprintf(patch.szUnique, sizeof patch.szUnique, "qelt_armada_x31");
    return patch;
}

class UpgradePath : public ::testing::TestWithParam<RuleCase> {};

TEST_P(UpgradePath, CodeTextAndLines)
{
    SANDBOX_REQUIRED();
    const RuleCase &c = GetParam();
    const SYS_VERSION_INFO sys = SysRecord(c.sys);
    const PATCH_VERSION_INFO patch = PatchRecord(c.patch);
    int code = -7;
    const int result = CheckUpgradePath(&sys, &patch, c.bNoInitrd, c.bOnDisk, &code);
    EXPECT_EQ(result, c.code == 0 ? 0 : -1);
    EXPECT_EQ(code, c.code == 0 ? -7 : c.code);
    EXPECT_EQ(MessageFile(), ExtraMsg(c.extramsg));
    EXPECT_EQ(ErrLines(), std::vector<std::string>{"check_upgrade_path.cpp:N " + c.logged});
    EXPECT_EQ(UpdateLog(),
              c.updateLog.empty() ? std::vector<std::string>{} : std::vector{c.updateLog});
}

const std::string k21 = "Please upgrade to ORW 2.1 first.";
const std::string k43 = "Please upgrade to ORW 4.3 first.";
const std::string k50 = "Please upgrade to ORW 5.0 first.";
const std::string k52 = "Please upgrade to ORW 5.2-5565 first.";
const std::string k60 = "Please upgrade to ORW 6.0-7321 first.";

// Installed records by version code and build; minor = version code % 100 and phase 3.
constexpr Installed Sys(int32_t major, int32_t versionCode, int32_t build,
                        const char *product = "6.0.2")
{
    return {major, versionCode - major * 100, versionCode, build, 3, product};
}
constexpr Patch kPatch7400 = {6, 7400, "6.1.0"};

INSTANTIATE_TEST_SUITE_P(
    Cases, UpgradePath,
    ::testing::Values(
        // Installed system: up to build 7320 the intermediate version, chosen by the installed
        // version code and build alone.
        RuleCase{"Build7320NeedsIntermediate", Sys(6, 600, 7320), kPatch7400, 0, 0, 20, k60,
                 "orgORWVersion=600", ""},
        RuleCase{"Build7321ComparesBuilds", Sys(6, 600, 7321), kPatch7400, 0, 0, 0, "",
                 "orgBuildNumber = 7321, newBuildNumber=7400",
                 "Upgrade from version 6.0.2.7321 to version 6.1.0.7400"},
        RuleCase{"Code200", Sys(2, 200, 7000), kPatch7400, 0, 0, 20, k21, "orgORWVersion=200", ""},
        RuleCase{"Code201", Sys(2, 201, 7000), kPatch7400, 0, 0, 20, k43, "orgORWVersion=201", ""},
        RuleCase{"Code402", Sys(4, 402, 7000), kPatch7400, 0, 0, 20, k43, "orgORWVersion=402", ""},
        RuleCase{"Code403", Sys(4, 403, 7000), kPatch7400, 0, 0, 20, k50, "orgORWVersion=403", ""},
        RuleCase{"Code499", Sys(4, 499, 5000), kPatch7400, 0, 0, 20, k50, "orgORWVersion=499", ""},
        RuleCase{"Code500Build5564", Sys(5, 500, 5564), kPatch7400, 0, 0, 20, k52,
                 "orgORWVersion=500", ""},
        RuleCase{"Code500Build5565", Sys(5, 500, 5565), kPatch7400, 0, 0, 20, k60,
                 "orgORWVersion=500", ""},
        RuleCase{"Code402Build5564", Sys(4, 402, 5564), kPatch7400, 0, 0, 20, k43,
                 "orgORWVersion=402", ""},
        // Major 2 with minor -5 has version code 195.
        RuleCase{"NegativeMinor",
                 {2, -5, 195, 7000, 3, ""},
                 kPatch7400,
                 0,
                 0,
                 20,
                 k21,
                 "orgORWVersion=195",
                 ""},
        // The patch's numbers play no part in the intermediate step, nor does bOnDisk.
        RuleCase{"PatchNumbersIgnored",
                 Sys(6, 600, 7000),
                 {9, 99999, "9.0"},
                 0,
                 0,
                 20,
                 k60,
                 "orgORWVersion=600",
                 ""},
        RuleCase{"OnDiskStillNeedsIntermediate", Sys(6, 600, 7000), kPatch7400, 0, 1, 20, k60,
                 "orgORWVersion=600", ""},
        // A major below 2 on either side comes first.
        RuleCase{"InstalledMajor1", Sys(1, 150, 100), kPatch7400, 0, 0, 13, "",
                 "orgMajorVersion=1, patch version: 6", ""},
        RuleCase{"PatchMajor1",
                 Sys(6, 600, 7400),
                 {1, 9000, "1.0"},
                 1,
                 1,
                 13,
                 "",
                 "orgMajorVersion=6, patch version: 1",
                 ""},
        // Builds on the installed system: strictly newer.
        RuleCase{"EqualBuildRefused", Sys(6, 600, 7400), kPatch7400, 0, 0, 10, "",
                 "orgBuildNumber = 7400, newBuildNumber=7400", ""},
        RuleCase{"OlderBuildRefused", Sys(6, 600, 7401), kPatch7400, 0, 0, 10, "",
                 "orgBuildNumber = 7401, newBuildNumber=7400", ""},
        // Installation environment: no intermediate step, and equal builds pass.
        RuleCase{"InstallEnvOldBuildNoStep", Sys(4, 400, 100, ""), kPatch7400, 1, 0, 0, "",
                 "orgBuildNumber = 100, newBuildNumber=7400",
                 "Upgrade from version 4.0.3.100 to version 6.1.0.7400"},
        RuleCase{"InstallEnvEqualBuild", Sys(6, 600, 7400), kPatch7400, 1, 0, 0, "",
                 "orgBuildNumber = 7400, newBuildNumber=7400",
                 "Upgrade from version 6.0.2.7400 to version 6.1.0.7400"},
        RuleCase{"InstallEnvOlderBuild", Sys(6, 600, 7401), kPatch7400, 1, 0, 10, "",
                 "orgBuildNumber = 7401, newBuildNumber=7400", ""},
        // The check against a disk (-d, and the analysis's second round): equal passes.
        RuleCase{"DiskEqualBuild", Sys(6, 600, 7400), kPatch7400, 1, 1, 0, "",
                 "orgBuildNumber = 7400, newBuildNumber=7400",
                 "Upgrade from version 6.0.2.7400 to version 6.1.0.7400"},
        RuleCase{"DiskOlderBuild", Sys(6, 600, 7500), kPatch7400, 1, 1, 10, "",
                 "orgBuildNumber = 7500, newBuildNumber=7400", ""},
        RuleCase{"OnDiskAloneEqualBuild", Sys(6, 600, 7400), kPatch7400, 0, 1, 0, "",
                 "orgBuildNumber = 7400, newBuildNumber=7400",
                 "Upgrade from version 6.0.2.7400 to version 6.1.0.7400"},
        // Without an installed product version the line is built from the numbers.
        RuleCase{"NoProductVersion",
                 Sys(6, 601, 7321, ""),
                 {6, 7400, ""},
                 0,
                 0,
                 0,
                 "",
                 "orgBuildNumber = 7321, newBuildNumber=7400",
                 "Upgrade from version 6.1.3.7321 to version .7400"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(UpgradePath, MissingArgumentsGiveNoCode)
{
    SANDBOX_REQUIRED();
    const SYS_VERSION_INFO sys = SysRecord(Sys(6, 600, 7400));
    const PATCH_VERSION_INFO patch = PatchRecord(kPatch7400);
    int code = -7;
    EXPECT_EQ(CheckUpgradePath(nullptr, &patch, 0, 0, &code), -1);
    EXPECT_EQ(CheckUpgradePath(&sys, nullptr, 0, 0, &code), -1);
    EXPECT_EQ(CheckUpgradePath(&sys, &patch, 0, 0, nullptr), -1);
    EXPECT_EQ(code, -7);
    EXPECT_EQ(ErrLines(), std::vector<std::string>(3, "check_upgrade_path.cpp:N bad parameters"));
    EXPECT_EQ(UpdateLog(), std::vector<std::string>{});
}

TEST(UpgradePath, UnwritableMessageFileKeepsTheRefusal)
{
    SANDBOX_REQUIRED();
    ASSERT_EQ(mkdir("/tmp/update.message", 0755), 0);
    const SYS_VERSION_INFO sys = SysRecord(Sys(6, 600, 7000));
    const PATCH_VERSION_INFO patch = PatchRecord(kPatch7400);
    int code = 0;
    EXPECT_EQ(CheckUpgradePath(&sys, &patch, 0, 0, &code), -1);
    EXPECT_EQ(code, 20);
    // The rewrite's own refusal of the directory at the fixed name comes between the two.
    std::vector<std::string> lines;
    for (const std::string &line : ErrLines())
        if (line.find("refused to open the fixed name") == std::string::npos)
            lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "check_upgrade_path.cpp:N orgORWVersion=600");
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(R"(check_upgrade_path\.cpp:N Failed to QLIBCFileSetKeyValue)"
                             R"(\[0x[0-9A-F]{4} [a-z_/]+\.cpp:[0-9]+\])")))
        << lines[1];
}

// An entry already in the message file is kept; "extramsg" is replaced, not repeated.
TEST(UpgradePath, ExtraMsgReplacesItsEntryOnly)
{
    SANDBOX_REQUIRED();
    sandbox::WriteFile("/tmp/update.message", "lang=\"enu\"\nextramsg=\"old\"\n");
    const SYS_VERSION_INFO sys = SysRecord(Sys(5, 500, 5564));
    const PATCH_VERSION_INFO patch = PatchRecord(kPatch7400);
    int code = 0;
    EXPECT_EQ(CheckUpgradePath(&sys, &patch, 0, 0, &code), -1);
    EXPECT_EQ(MessageFile(), "lang=\"enu\"\nextramsg=\"" + k52 + "\"\n");
}

} // namespace
