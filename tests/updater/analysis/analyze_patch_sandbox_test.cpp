// The analysis in its fixed order, on the installed system and in the installation
// environment (where the system on the disk, an ext2 image behind /dev/sda1, is mounted at
// /tmpRoot and checked too): the first refusal's code, the "extramsg" text and the lines of the
// analysis's steps.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <vector>

#include "analysis_fixture.hpp"
#include "sandbox.hpp"
#include "updater.h"

namespace {

using namespace analysis_fixture;

// Copied into gszUpdaterDir before each analysis; the patch's VERSION file is written beneath it.
constexpr const char *kPatchDir = "/volume1/upd@te";
// Used for the installed system and for the disk image. Its unique matches the default in
// PatchVersion, so the platform check passes unless a case changes one side.
const std::string kInfo = "unique=\"qelt_armada_x31\"\n";

// buildphase is fixed at 3. With an empty product, the installed version appears in the update log
// as major.minor.buildphase.build, e.g. 6.0.3.7400.
std::string SysVersion(int major, int minor, int build, const char *product = "6.0.2")
{
    return "majorversion=\"" + std::to_string(major) + "\"\nminorversion=\"" +
           std::to_string(minor) + "\"\nbuildphase=\"3\"\nproductversion=\"" + product +
           "\"\nbuildnumber=\"" + std::to_string(build) + "\"\n";
}

// The default extractsize of 300000 KB is far below kCapacity minus 10240, so the partition step
// passes. The package size of 2048 KB and the image size of 20 KB are the values the accepted case
// checks after the call.
std::string PatchVersion(int build, int64_t extract = 300000, int64_t package = 2048,
                         const char *unique = "qelt_armada_x31", int major = 6)
{
    return std::string("unique=\"") + unique + "\"\nmajorversion=\"" + std::to_string(major) +
           "\"\nminorversion=\"1\"\nbuildphase=\"0\"\nproductversion=\"6.1.0\"\nbuildnumber=\"" +
           std::to_string(build) + "\"\nextractsize=\"" + std::to_string(extract) +
           "\"\npackageextractsize=\"" + std::to_string(package) +
           "\"\nindexdbextractsize=\"10\"\nqelthdpackimgextractsize=\"20\"\n";
}

// /dev/sda1 of 4980480 sectors: a system partition of 2490240 KB.
constexpr int64_t kCapacity = 2490240;

// The extramsg for both partition refusals (code 16): a too-small partition and an unknown one.
const std::string kSysText = "System volume is insufficient to extract upgrade patch, please "
                             "backup all files and restore to factory default.";

// The defaults describe an accepted upgrade on the installed system: build 7400 to 7500, a known
// partition table, no data volume and no disk.
struct Scene {
    // 1 selects the installation environment, where the system on the disk is mounted at /tmpRoot
    // and checked again.
    int bNoInitrd = 0;
    std::string installed = SysVersion(6, 0, 7400); // "-": no file
    std::string installedInfo = kInfo;
    std::string patch = PatchVersion(7500); // "-": no file
    // When false, no sfdisk output is set, so the partition query fails and the analysis refuses
    // with 16.
    bool partitionKnown = true;
    unsigned volumeKb = 0;  // a tmpfs at /volume1 of this size; 0: none
    std::string disk = "-"; // VERSION on the disk's root partition; "-": no disk device
};

// code is the expected return value of AnalyzePatch. extramsg goes through ExtraMsg before it is
// compared with MessageFile().
struct AnalysisCase {
    const char *name;
    Scene scene;
    int code;
    std::string extramsg;
    std::vector<std::string> logged; // lines of the analysis and its tests, in order
};

void PrintTo(const AnalysisCase &c, std::ostream *os)
{
    *os << c.name;
}

// The lines of the analysis's own modules; the readers and the mount log their own.
std::vector<std::string> AnalysisLines()
{
    // Keeps the ErrLines() entries that begin with one of the four module names, in their logged
    // order. rfind(module, 0) == 0 is a prefix test.
    std::vector<std::string> out;
    for (const std::string &line : ErrLines())
        for (const char *module : {"analyze_patch.cpp", "check_upgrade_path.cpp",
                                   "check_sys_partition_size.cpp", "check_package_size.cpp"})
            if (line.rfind(module, 0) == 0)
                out.push_back(line);
    return out;
}

bool RootMounted()
{
    // The spaces around the path match the mount-point field of /proc/mounts exactly, so a longer
    // name such as /tmpRootX does not count.
    return sandbox::ReadFile("/proc/mounts").find(" /tmpRoot ") != std::string::npos;
}

class Analysis : public ::testing::TestWithParam<AnalysisCase> {};

TEST_P(Analysis, FirstRefusalWins)
{
    SANDBOX_REQUIRED();
    const AnalysisCase &c = GetParam();
    const Scene &s = c.scene;
    gbNoInitrd = s.bNoInitrd;
    snprintf(gszUpdaterDir, sizeof gszUpdaterDir, "%s", kPatchDir);
    // The volume first: the patch directory lies on it.
    if (s.volumeKb) {
        const std::string opts = "size=" + std::to_string(s.volumeKb) + "k";
        ASSERT_EQ(mount("tmpfs", "/volume1", "tmpfs", 0, opts.c_str()), 0);
    }
    // Always written, even when empty, which is how NoInstalledUnique removes the installed
    // unique.
    sandbox::WriteFile("/etc.defaults/qeltinfo.conf", s.installedInfo);
    if (s.installed != "-")
        sandbox::WriteFile("/etc.defaults/VERSION", s.installed);
    if (s.patch != "-")
        sandbox::WriteFile(std::string(kPatchDir) + "/VERSION", s.patch);
    if (s.partitionKnown) {
        // Partition 1 has 4980480 sectors, which is 2490240 KB, the kCapacity used by the table.
        // Partition 3 starts far beyond it.
        sandbox::SetSfdiskOutput(1, "/dev/sda1 2048 4982527 4980480 fd Linux raid autodetect\n");
        sandbox::SetSfdiskOutput(3, "/dev/sda3 9170880 9171879 1000 fd Linux raid autodetect\n");
    }
    std::unique_ptr<sandbox::BlockDevice> disk;
    if (s.disk != "-") {
        std::vector<sandbox::ImageFile> files = {{"etc.defaults/qeltinfo.conf", kInfo}};
        // An empty disk string builds an image without VERSION (DiskRecordUnreadable); "-" skips
        // the device altogether.
        if (!s.disk.empty())
            files.push_back({"etc.defaults/VERSION", s.disk});
        // Held in a unique_ptr so the device lasts until the end of the test, after every check
        // has run.
        disk = std::make_unique<sandbox::BlockDevice>("sda1", sandbox::MakeExt2Image(files));
    }

    PATCH_VERSION_INFO patch;
    // Filled with 0x5A so that fields the analysis never set cannot pass as zero. The fields are
    // only checked on code 0.
    memset(&patch, 0x5A, sizeof patch);
    EXPECT_EQ(AnalyzePatch(s.bNoInitrd, &patch), c.code);
    EXPECT_EQ(MessageFile(), ExtraMsg(c.extramsg));
    EXPECT_EQ(AnalysisLines(), c.logged);
    // Whatever the end, nothing stays mounted at /tmpRoot.
    EXPECT_FALSE(RootMounted());
    if (c.code == 0) {
        // These are the defaults of PatchVersion(7500), read back from the patch's VERSION file.
        EXPECT_EQ(patch.nBuildNumber, 7500);
        EXPECT_EQ(patch.llPackageExtractSize, 2048);
        EXPECT_EQ(patch.llQelthdpackImgExtractSize, 20);
    }
}

// The prefixes that expected lines carry as ErrLines() returns them: one per analysis module.
const std::string kA = "analyze_patch.cpp:N ";
const std::string kU = "check_upgrade_path.cpp:N ";
const std::string kS = "check_sys_partition_size.cpp:N ";
const std::string kV = "check_package_size.cpp:N ";

// Starts from the default Scene and applies one change, so each case lists only what it alters. A
// lambda without captures converts to this function pointer.
Scene With(void (*change)(Scene &))
{
    Scene s;
    change(s);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Analysis,
    ::testing::Values(
        AnalysisCase{
            "Accepted", Scene{}, 0, "", {kU + "orgBuildNumber = 7400, newBuildNumber=7500"}},
        // Step 1: the patch record; nothing after it runs.
        AnalysisCase{"NoPatchRecord", With([](Scene &s) { s.patch = "-"; }), 7, "", {}},
        AnalysisCase{"PatchWithoutUnique",
                     With([](Scene &s) { s.patch = "majorversion=\"6\"\n"; }),
                     9,
                     "",
                     {}},
        // Step 2 before the installed record: with no installed VERSION the answer is still 16.
        AnalysisCase{"SystemPartitionShort",
                     With([](Scene &s) {
                         s.installed = "-";
                         // 2490240 - 10239 + 10240 = 2490241 KB needed against 2490240, as logged.
                         // Because no installed VERSION exists, the result shows this step runs
                         // before the installed record is read.
                         s.patch = PatchVersion(7500, kCapacity - 10239);
                     }),
                     16,
                     kSysText,
                     {kS + "System Partition is not sufficient. (2490240 < 2490241)"}},
        AnalysisCase{"SystemPartitionJustLargeEnough",
                     With([](Scene &s) { s.patch = PatchVersion(7500, kCapacity - 10240); }),
                     0,
                     "",
                     {kU + "orgBuildNumber = 7400, newBuildNumber=7500"}},
        AnalysisCase{"SystemPartitionUnknown",
                     With([](Scene &s) { s.partitionKnown = false; }),
                     16,
                     kSysText,
                     {kS + "RCPartitionConfigs(/dev/sda1) failed"}},
        // Step 3.
        AnalysisCase{"NoInstalledRecord", With([](Scene &s) { s.installed = "-"; }), 6, "", {}},
        AnalysisCase{"NoInstalledUnique", With([](Scene &s) { s.installedInfo = ""; }), 8, "", {}},
        // Step 4 on the installed system.
        AnalysisCase{"IntermediateFirst",
                     With([](Scene &s) { s.installed = SysVersion(6, 0, 7277); }),
                     20,
                     "Please upgrade to ORW 6.0-7321 first.",
                     {kU + "orgORWVersion=600"}},
        AnalysisCase{"EqualBuildOnInstalledSystem",
                     With([](Scene &s) { s.patch = PatchVersion(7400); }),
                     10,
                     "",
                     {kU + "orgBuildNumber = 7400, newBuildNumber=7400"}},
        AnalysisCase{"PatchMajorOne",
                     With([](Scene &s) {
                         // A patch with major version 1 is refused with 13 after the upgrade-path
                         // check logs the two majors.
                         s.patch = PatchVersion(7500, 300000, 2048, "qelt_armada_x31", 1);
                     }),
                     13,
                     "",
                     {kU + "orgMajorVersion=6, patch version: 1"}},
        // Step 5: "unique" without regard to case.
        AnalysisCase{
            "OtherPlatform",
            With([](Scene &s) { s.patch = PatchVersion(7500, 300000, 2048, "qelt_alpine_x18"); }),
            12,
            "",
            {kU + "orgBuildNumber = 7400, newBuildNumber=7500",
             kA + "Org Unique = [qelt_armada_x31], New Unique=[qelt_alpine_x18]"}},
        AnalysisCase{
            "UniqueDiffersInCaseOnly",
            With([](Scene &s) { s.patch = PatchVersion(7500, 300000, 2048, "QELT_Armada_X31"); }),
            0,
            "",
            {kU + "orgBuildNumber = 7400, newBuildNumber=7500"}},
        // Step 6 runs for installed builds up to 7277 (reachable in the installation
        // environment, where the rule has no intermediate step).
        AnalysisCase{"Build7277TestsVolumeRoom",
                     With([](Scene &s) {
                         // In the installation environment build 7277 needs no intermediate
                         // version. The 4096 KB volume holds exactly twice the 2048 KB package,
                         // which counts as no room: the figure is (4096 >> 10) + 1 = 5.
                         s.bNoInitrd = 1;
                         s.installed = SysVersion(6, 0, 7277);
                         s.volumeKb = 4096;
                     }),
                     16,
                     "Insufficient capacity for update. Please make sure the volume has at "
                     "least 5.00 MB available.",
                     {kU + "orgBuildNumber = 7277, newBuildNumber=7500",
                      kV + "[CheckPackageSize] Find [1] internal volume, external volume count= "
                           "[0]",
                      kV + "CheckPackageSize, err=-1"}},
        AnalysisCase{"Build7278SkipsVolumeRoom",
                     With(
                         [](Scene &s) {
                             s.bNoInitrd = 1;
                             s.installed = SysVersion(6, 0, 7278);
                             s.volumeKb = 4096;
                             // The disk carries the same build, so both rounds log an identical
                             // upgrade-path line and pass.
                             s.disk = SysVersion(6, 0, 7278);
                         }),
                     0,
                     "",
                     {kU + "orgBuildNumber = 7278, newBuildNumber=7500",
                      kU + "orgBuildNumber = 7278, newBuildNumber=7500"}},
        // Step 8: the system on the disk, where equal builds pass.
        AnalysisCase{"DiskEqualBuild",
                     With(
                         [](Scene &s) {
                             s.bNoInitrd = 1;
                             // The disk round allows an equal build, whereas on the installed
                             // system equal builds refuse with 10.
                             s.disk = SysVersion(6, 0, 7500);
                         }),
                     0,
                     "",
                     {kU + "orgBuildNumber = 7400, newBuildNumber=7500",
                      kU + "orgBuildNumber = 7500, newBuildNumber=7500"}},
        AnalysisCase{"DiskNewerThanPatch",
                     With(
                         [](Scene &s) {
                             s.bNoInitrd = 1;
                             s.disk = SysVersion(6, 0, 7600);
                         }),
                     10,
                     "",
                     {kU + "orgBuildNumber = 7400, newBuildNumber=7500",
                      kU + "orgBuildNumber = 7600, newBuildNumber=7500"}},
        AnalysisCase{"DiskRecordUnreadable",
                     With(
                         [](Scene &s) {
                             s.bNoInitrd = 1;
                             // An image without VERSION lets the analysis pass with only the
                             // installed round logged.
                             s.disk = "";
                         }),
                     0,
                     "",
                     {kU + "orgBuildNumber = 7400, newBuildNumber=7500"}},
        AnalysisCase{"DiskOldNeedsNoIntermediate",
                     With(
                         [](Scene &s) {
                             s.bNoInitrd = 1;
                             // An old disk system passes without the intermediate-version refusal
                             // (20) that installed build 7277 gets.
                             s.disk = SysVersion(4, 0, 3000);
                         }),
                     0,
                     "",
                     {kU + "orgBuildNumber = 7400, newBuildNumber=7500",
                      kU + "orgBuildNumber = 3000, newBuildNumber=7500"}},
        AnalysisCase{"NoDiskToMount",
                     With([](Scene &s) { s.bNoInitrd = 1; }),
                     5,
                     "",
                     {kU + "orgBuildNumber = 7400, newBuildNumber=7500",
                      kA + "fail to mount root partition at /tmpRoot"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Both rounds of an accepted analysis are recorded in the update log.
TEST(Analysis, AcceptedUpgradeLinesInTheUpdateLog)
{
    SANDBOX_REQUIRED();
    gbNoInitrd = 1;
    snprintf(gszUpdaterDir, sizeof gszUpdaterDir, "%s", kPatchDir);
    sandbox::WriteFile("/etc.defaults/qeltinfo.conf", kInfo);
    // An empty product makes the installed version appear from major, minor and buildphase:
    // 6.0.3.7400.
    sandbox::WriteFile("/etc.defaults/VERSION", SysVersion(6, 0, 7400, ""));
    sandbox::WriteFile(std::string(kPatchDir) + "/VERSION", PatchVersion(7500));
    sandbox::SetSfdiskOutput(1, "/dev/sda1 2048 4982527 4980480 fd Linux raid autodetect\n");
    sandbox::BlockDevice disk(
        "sda1", sandbox::MakeExt2Image({{"etc.defaults/qeltinfo.conf", kInfo},
                                        {"etc.defaults/VERSION", SysVersion(5, 2, 5000)}}));
    PATCH_VERSION_INFO patch;
    EXPECT_EQ(AnalyzePatch(1, &patch), 0);
    EXPECT_EQ(UpdateLog(),
              (std::vector<std::string>{"Upgrade from version 6.0.3.7400 to version 6.1.0.7500",
                                        "Upgrade from version 6.0.2.5000 to version 6.1.0.7500"}));
}

// In the installation environment even an early refusal releases /tmpRoot, also a mount that
// someone else made there.
TEST(Analysis, EarlyRefusalStillReleasesTmpRoot)
{
    SANDBOX_REQUIRED();
    gbNoInitrd = 1;
    snprintf(gszUpdaterDir, sizeof gszUpdaterDir, "%s", kPatchDir);
    // No patch VERSION is written, so the analysis refuses at step 1 with 7 while this foreign
    // tmpfs sits on /tmpRoot.
    ASSERT_EQ(mount("tmpfs", "/tmpRoot", "tmpfs", 0, "size=4k"), 0);
    ASSERT_TRUE(RootMounted());
    PATCH_VERSION_INFO patch;
    EXPECT_EQ(AnalyzePatch(1, &patch), 7);
    EXPECT_FALSE(RootMounted());
}

TEST(Analysis, InstalledSystemLeavesTmpRootAlone)
{
    SANDBOX_REQUIRED();
    snprintf(gszUpdaterDir, sizeof gszUpdaterDir, "%s", kPatchDir);
    ASSERT_EQ(mount("tmpfs", "/tmpRoot", "tmpfs", 0, "size=4k"), 0);
    PATCH_VERSION_INFO patch;
    // On the installed system (argument 0) the same step-1 refusal leaves the existing /tmpRoot
    // mount in place.
    EXPECT_EQ(AnalyzePatch(0, &patch), 7);
    EXPECT_TRUE(RootMounted());
}

} // namespace
