// The check of a patch against the system on a disk (-d), end to end: the updater mounts the
// disk's root partition (an ext2 image behind /dev/sda1, or /dev/md0 on RAID models) at
// /tmpRoot, applies the upgrade-path rule with equal builds allowed, and unmounts it again.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "sandbox.hpp"

namespace {

// The patch directory passed to -d; a row's patch VERSION is written here unless the row gives
// "-".
constexpr const char *kPatchDir = "/volume1/upd@te";
// The disk image's qeltinfo.conf carries the same unique value as kPatch, so only the versions
// decide a row.
const std::string kInfo = "unique=\"qelt_armada_x31\"\n";

// Builds a disk VERSION record whose product version is the major plus ".0.2"; DiskVersion(6,
// 7500) shows in the update log as 6.0.2.7500.
std::string DiskVersion(int major, int build)
{
    return "majorversion=\"" + std::to_string(major) +
           "\"\nminorversion=\"0\"\nbuildphase=\"3\"\nproductversion=\"" + std::to_string(major) +
           ".0.2\"\nbuildnumber=\"" + std::to_string(build) + "\"\n";
}

// The patch is 6.1.0 build 7500, so rows compare disk builds against 7500 and major versions
// against 6.
const std::string kPatch = "unique=\"qelt_armada_x31\"\nmajorversion=\"6\"\nminorversion=\"1\"\n"
                           "buildphase=\"0\"\nproductversion=\"6.1.0\"\nbuildnumber=\"7500\"\n"
                           "extractsize=\"300000\"\npackageextractsize=\"2048\"\n"
                           "indexdbextractsize=\"10\"\nqelthdpackimgextractsize=\"20\"\n";

// One sweep row: the scene to build, the exit status expected and the lines the run must leave in
// syslog and the update log.
struct DiskCase {
    const char *name;
    bool installEnv;
    bool raid;
    std::string disk;      // the disk's VERSION; "" = none on the disk; "-" = no disk device
    std::string patch;     // the patch's VERSION; "-" = none
    // Compared with the status the parent sees, so a refusal ending in -1 is written as 255.
    int exitCode;          // 0..255
    std::string logged;    // one line the run must log ("" = none asked)
    std::string updateLog; // the last update-log line
};

// gtest prints a row by its name only, so a failure names the row and not every field.
void PrintTo(const DiskCase &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<std::string> Logged()
{
    // Every LOG_ERR line since syslog began, with its source prefix dropped so it can equal a
    // row's text exactly.
    return sandbox::SyslogSince(0, LOG_ERR, sandbox::Prefix::Dropped);
}

std::string LastUpdateLogLine()
{
    // The trailing newline is dropped first, so rfind finds the break before the last line; with a
    // single line rfind gives npos and npos + 1 is 0, keeping the whole line.
    std::string log = sandbox::ReadFile("/var/log/qeltupdate.log");
    if (!log.empty() && log.back() == '\n')
        log.pop_back();
    const std::string last = log.substr(log.rfind('\n') + 1);
    // Skips the time stamp up to the first tab; without a tab, find gives npos and the line is
    // kept whole.
    return last.substr(last.find('\t') + 1);
}

class DiskCheck : public ::testing::TestWithParam<DiskCase> {};

TEST_P(DiskCheck, ExitCode)
{
    SANDBOX_REQUIRED();
    const DiskCase &c = GetParam();
    // installEnv is passed inverted; only the InstalledSystemRefuses row clears it, and it expects
    // exit 255.
    sandbox::SetInitrd(!c.installEnv);
    // With RAID support set, the image is put behind md0 instead of sda1 below.
    if (c.raid)
        sandbox::WriteFile("/etc.defaults/qeltinfo.conf", "supportraid=\"yes\"\n");
    if (c.patch != "-")
        sandbox::WriteFile(std::string(kPatchDir) + "/VERSION", c.patch);
    std::unique_ptr<sandbox::BlockDevice> disk;
    // "-" leaves no block device, so mounting fails with exit 5; an empty string makes an image
    // with qeltinfo.conf but no VERSION.
    if (c.disk != "-") {
        std::vector<sandbox::ImageFile> files = {{"etc.defaults/qeltinfo.conf", kInfo}};
        if (!c.disk.empty())
            files.push_back({"etc.defaults/VERSION", c.disk});
        disk = std::make_unique<sandbox::BlockDevice>(c.raid ? "md0" : "sda1",
                                                      sandbox::MakeExt2Image(files));
    }

    sandbox::RunResult r = sandbox::RunProgram({sandbox::UpdaterPath(), "-d", kPatchDir});
    // A run ended by a signal has no exit code to compare, so the rest of the test would be
    // meaningless.
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, c.exitCode);
    const std::vector<std::string> logged = Logged();
    if (!c.logged.empty()) {
        // The wanted line may appear anywhere among the logged lines; on failure all of them are
        // printed.
        EXPECT_NE(std::find(logged.begin(), logged.end(), c.logged), logged.end())
            << ::testing::PrintToString(logged);
    }
    // Rows that pass the check log the upgrade line; the rest leave kStart as the last line.
    EXPECT_EQ(LastUpdateLogLine(), c.updateLog);
    // The disk is released whatever the answer, and the check reports nothing in the
    // progress or message files.
    EXPECT_EQ(sandbox::ReadFile("/proc/mounts").find(" /tmpRoot "), std::string::npos);
    EXPECT_NE(access("/tmp/update.progress", F_OK), 0);
    EXPECT_NE(access("/tmp/update.message", F_OK), 0);
}

// The update log's first line, which stays last when the check logs no upgrade.
const std::string kStart = "Start of the update...";

// Each row's name becomes its test name; DiskVersionUnreadable passes with exit 0 even though it
// has no patch record.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiskCheck,
    ::testing::Values(DiskCase{"EqualBuildPasses", true, false, DiskVersion(6, 7500), kPatch, 0,
                               "orgBuildNumber = 7500, newBuildNumber=7500",
                               "Upgrade from version 6.0.2.7500 to version 6.1.0.7500"},
                      DiskCase{"OlderDiskNeedsNoIntermediate", true, false, DiskVersion(4, 3000),
                               kPatch, 0, "orgBuildNumber = 3000, newBuildNumber=7500",
                               "Upgrade from version 4.0.2.3000 to version 6.1.0.7500"},
                      DiskCase{"DiskNewerThanPatch", true, false, DiskVersion(6, 7501), kPatch, 10,
                               "orgBuildNumber = 7501, newBuildNumber=7500", kStart},
                      DiskCase{"DiskMajorOne", true, false, DiskVersion(1, 7000), kPatch, 13,
                               "orgMajorVersion=1, patch version: 6", kStart},
                      // An unreadable disk record passes before the patch is even read.
                      DiskCase{"DiskVersionUnreadable", true, false, "", "-", 0, "", kStart},
                      DiskCase{"NoPatchRecord", true, false, DiskVersion(6, 7000), "-", 7, "",
                               kStart},
                      DiskCase{"PatchWithoutUnique", true, false, DiskVersion(6, 7000),
                               "majorversion=\"6\"\n", 9, "", kStart},
                      DiskCase{"NoDiskDevice", true, false, "-", kPatch, 5,
                               "fail to mount root partition at /tmpRoot", kStart},
                      DiskCase{"RaidArrayIsTheDisk", true, true, DiskVersion(6, 7400), kPatch, 0,
                               "orgBuildNumber = 7400, newBuildNumber=7500",
                               "Upgrade from version 6.0.2.7400 to version 6.1.0.7500"},
                      DiskCase{"InstalledSystemRefuses", false, false, DiskVersion(6, 7000), kPatch,
                               255, "Bad parameters: is network install: 0", kStart}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
