// The pre-check against whole scenes of an installed system: version record, HA markers, the
// LDAP service, volumes (tmpfs of chosen sizes under /volume) with iSCSI LUN configurations,
// package markers, the patch record and the texts beside the program. Each case reads back the
// status, "/tmp/customized_reason" and the pre-check's own log lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

#include "analysis_fixture.hpp"
#include "sandbox.hpp"
#include "updater.h"

namespace {

// gszArgv0 is set to this path, and the pre-check finds its texts and its patch record through the
// directory of that path. The "/nowhere/updater" case shows this: its texts are looked for at
// "/nowhere/texts/enu/strings". So kProgramDir must stay this path's directory.
constexpr const char *kProgram = "/usr/qelt/upd@te/updater";
constexpr const char *kProgramDir = "/usr/qelt/upd@te";
// Read back after every run. When it is absent, the read gives kNone instead.
constexpr const char *kResult = "/tmp/customized_reason";
constexpr const char *kNone = "<none>";
// Prefix of the pre-check's own log lines. PreCheckLines keeps only lines that start with it, so
// log lines from other code never enter the comparisons.
const std::string kP = "update_pre_check.cpp:N ";

// Builds a strings file of key="value" lines. A value of "-" leaves the key out, so a case can
// test a missing text. An empty value is still written, giving key="". For example, Texts("-",
// "v", "l", "i", "n") yields four lines and no not_enough_version.
std::string Texts(const std::string &version, const std::string &full, const std::string &ldap,
                  const std::string &incompatible, const std::string &never)
{
    std::string text;
    // The keys are always written in this fixed order, whatever text each carries.
    for (const auto &[key, value] :
         {std::pair{"not_enough_version", version}, std::pair{"full_volume_desc", full},
          std::pair{"ldap_with_torv_desc", ldap}, std::pair{"incompatible_desc", incompatible},
          std::pair{"never_support_desc", never}})
        if (value != "-")
            text += std::string(key) + "=\"" + value + "\"\n";
    return text;
}

// The version text wraps %s in <b>, so a passing substitution reads "Please update to <b>ORW
// 6.0-7321</b> first.".
const std::string kEnu = Texts("Please update to <b>%s</b> first.", "Volume is almost full.",
                               "Stop the LDAP server first.", "Incompatible:", "Unsupported:");
// Only a case that picks "fre" and also supplies this file gets these texts. Otherwise the "fre"
// directory is missing.
const std::string kFre =
    Texts("Installez d'abord %s.", "Volume presque plein.", "Arretez le serveur LDAP.",
          "Incompatibles :", "Plus pris en charge :");

// Installed version record with buildphase 0. For SysVersion(6, 0, 7320) the cases expect
// "orgORWVersion=600" in the log, and 6.0-7321 as the version to reach first.
std::string SysVersion(int major, int minor, int build)
{
    return "majorversion=\"" + std::to_string(major) + "\"\nminorversion=\"" +
           std::to_string(minor) + "\"\nbuildphase=\"0\"\nbuildnumber=\"" + std::to_string(build) +
           "\"\n";
}

// Patch record with everything fixed except packageextractsize, in KB. With 2048 a 4096 KB volume
// reports no room and an 8192 KB one passes. The default 16 fits anywhere.
std::string PatchVersion(int64_t packageKb)
{
    return "unique=\"qelt_x\"\nmajorversion=\"7\"\nminorversion=\"0\"\nbuildphase=\"0\"\n"
           "buildnumber=\"20000\"\nextractsize=\"1000\"\npackageextractsize=\"" +
           std::to_string(packageKb) +
           "\"\nindexdbextractsize=\"1\"\nqelthdpackimgextractsize=\"1\"\n";
}

// One list entry as the reason shows it. The cases expect display names, not the package directory
// names, and not necessarily in scene order.
std::string Item(const std::string &name)
{
    return "<li style=\"list-style-position: inside;\">" + name + "</li>";
}

// A tmpfs mounted at path for the run.
struct Volume {
    std::string path;
    unsigned sizeKb;                  // tmpfs size
    // Each entry is split at its first '=', so the path part cannot hold '=' but the contents can,
    // as kOneLun's "size=1" does.
    std::vector<std::string> files{}; // "<path below the volume>=<contents>"
    // Lets a boundary case assert that free space is exactly this many bytes, so the limit really
    // is the one tested.
    uint64_t availBytes = 0;          // checked after the files are written, when not 0
};

// The defaults describe a system that passes every check. The installed 7.0-20000 equals the
// patch, there is no HA, LDAP, volume or package, and English texts are present. The
// NothingToReport case runs this unchanged.
struct Scene {
    std::string language = "enu";
    std::vector<std::pair<std::string, std::string>> texts{{"enu", kEnu}}; // dir, contents
    std::string osName = "";                                               // "" : none
    // "-" leaves no record at all, which the UnreadableSystemRecord case relies on.
    std::string installed = SysVersion(7, 0, 20000);                       // "-": no file
    bool haRunning = false;
    bool haActive = false;
    bool ldap = false;
    std::vector<Volume> volumes{};
    std::vector<std::string> packages{};  // directories with an "enabled" marker
    // "-" leaves no VERSION beside the program, so the soft checks cannot run.
    std::string patch = PatchVersion(16); // "-": no file
    // A result of an earlier run, with a key no run of today writes.
    std::string oldResult = "can_continue=\"old\"\nstale=\"1\"\n";
};

struct PreCheckCase {
    const char *name;
    Scene scene;
    int status;
    // Compared byte for byte with the file's whole contents.
    std::string result; // the file's contents, kNone when there is none
    // The expected PreCheckLines, in logging order.
    std::vector<std::string> logged;
};

// Lets gtest print a failing parameter as its case name rather than as raw bytes.
void PrintTo(const PreCheckCase &c, std::ostream *os)
{
    *os << c.name;
}

// The shape a fresh result takes, values unquoted. For example, Reason("yes", "") is
// "can_continue=yes\nreason=\n". This tells it apart from the default oldResult.
std::string Reason(const char *canContinue, const std::string &reason)
{
    return std::string("can_continue=") + canContinue + "\nreason=" + reason + "\n";
}

// The pre-check's own lines logged after the first `from`, with the last error's
// "[0x.... file:line]" written as "[E]".
std::vector<std::string> PreCheckLines(size_t from = 0)
{
    // Matches "[0x", four uppercase hex digits, a space, then anything up to a colon and a signed
    // integer, then "]". Replacing that with "[E]" keeps expectations free of error codes and
    // source positions.
    static const std::regex lastError(R"(\[0x[0-9A-F]{4} [^\]]*:-?[0-9]+\])");
    std::vector<std::string> out;
    // `from` is a mark from analysis_fixture::SyslogMark, so a run's lines can be told from an
    // earlier run's. rfind at position 0 is a prefix test.
    for (const std::string &line : analysis_fixture::ErrLines(from))
        if (line.rfind(kP, 0) == 0)
            out.push_back(std::regex_replace(line, lastError, "[E]"));
    return out;
}

// Writes the whole scene before the pre-check runs. A failing ASSERT here returns only from
// SetScene, which is why the test checks HasFatalFailure afterwards.
void SetScene(const Scene &s)
{
    for (const auto &[dir, contents] : s.texts)
        sandbox::WriteFile(std::string(kProgramDir) + "/texts/" + dir + "/strings", contents);
    if (s.patch != "-")
        sandbox::WriteFile(std::string(kProgramDir) + "/VERSION", s.patch);
    // Always written. os_name appears only when the scene names one, and without it the cases
    // expect "ORW" in the version text.
    sandbox::WriteFile("/etc.defaults/qeltinfo.conf",
                       "unique=\"qelt_x\"\n" +
                           (s.osName.empty() ? "" : "os_name=\"" + s.osName + "\"\n"));
    if (s.installed != "-")
        sandbox::WriteFile("/etc.defaults/VERSION", s.installed);
    // Exactly one of the two HA markers is always written.
    sandbox::WriteFile(s.haRunning ? "/tmp/.ha.running" : "/tmp/.ha.not.running", "");
    if (s.haActive)
        sandbox::WriteFile("/tmp/ha_role_active", "");
    if (s.ldap)
        sandbox::WriteFile("/usr/qelt/etc/qeltservice.d/ldap-server.cfg",
                           R"({"auto_start":"yes","init_job_map":{"upstart":["slapd"]}})");
    for (const Volume &v : s.volumes) {
        ASSERT_EQ(sandbox::RunProgram({"mkdir", "-p", v.path}).exitCode, 0);
        const std::string opts = "size=" + std::to_string(v.sizeKb) + "k";
        // Sizes the tmpfs in KB, so a volume's room is set exactly by sizeKb.
        ASSERT_EQ(mount("tmpfs", v.path.c_str(), "tmpfs", 0, opts.c_str()), 0) << v.path;
        for (const std::string &file : v.files) {
            const size_t eq = file.find('=');
            sandbox::WriteFile(v.path + "/" + file.substr(0, eq), file.substr(eq + 1));
        }
        // Checked after the files are written, because they take room too. For example, 102404 KB
        // holding one small LUN file leaves kBoundaryBytes.
        if (v.availBytes != 0) {
            struct statfs st;
            ASSERT_EQ(statfs(v.path.c_str(), &st), 0);
            ASSERT_EQ(static_cast<uint64_t>(st.f_bsize) * st.f_bavail, v.availBytes) << v.path;
        }
    }
    for (const std::string &dir : s.packages)
        sandbox::WriteFile("/var/packages/" + dir + "/enabled", "");
    // An empty oldResult writes nothing, leaving the name free, as the planted-link test needs.
    // The default's stale key reveals whether a run rewrote the file or left it alone.
    if (!s.oldResult.empty())
        sandbox::WriteFile(kResult, s.oldResult);
    // Both are globals the pre-check reads. Tests that need another program path set gszArgv0
    // again after this.
    snprintf(gszArgv0, sizeof gszArgv0, "%s", kProgram);
    snprintf(gszLanguage, sizeof gszLanguage, "%s", s.language.c_str());
}

class PreCheck : public ::testing::TestWithParam<PreCheckCase> {};

TEST_P(PreCheck, AnswersInTheResultFile)
{
    SANDBOX_REQUIRED();
    const PreCheckCase &c = GetParam();
    SetScene(c.scene);
    // Without this early return, a scene that failed halfway would still be run and judged.
    if (HasFatalFailure())
        return;
    EXPECT_EQ(UpdatePreCheck(), c.status);
    // A missing file is compared as kNone, so "no file" and "empty file" stay distinct.
    EXPECT_EQ(access(kResult, F_OK) == 0 ? sandbox::ReadFile(kResult) : kNone, c.result);
    EXPECT_EQ(PreCheckLines(), c.logged);
}

// The texts path as it appears in "Failed to get strings!" lines.
const std::string kStrings = std::string(kProgramDir) + "/texts/";
const std::string kVolumeStop =
    "Failed to pass free volume space hard check for iSCSI LUN updater.";
// The two LUN configuration paths below a volume. IscsiSecondConfDecides shows the second one is
// read when the first names no section.
const std::string kIscsiTrg = "@iSCSITrg/iscsi_lun.conf";
const std::string kIscsiLun = "@iSCSI/LUN/iscsi_lun.conf";
// A section header is what counts as a LUN. A file of only "size=1" counts as none.
const std::string kOneLun = "[iqn.2000-01.com.example:lun1]\nsize=1\n";
// A tmpfs of 102404 KB holding one small file has exactly 104857600 bytes available.
constexpr unsigned kBoundaryKb = 102404;
// 100 MiB, that is 100 × 1024 × 1024. A volume 4 KB larger gives 4096 bytes more and passes.
constexpr uint64_t kBoundaryBytes = 104857600;

// Returns the Scene its designated initializer built. Any field left out keeps its default above.
Scene With(Scene s)
{
    return s;
}

// The result file has a fixed name in /tmp: a link planted there is removed, never written
// through.
TEST(PreCheckResult, PlantedLinkIsNotFollowed)
{
    SANDBOX_REQUIRED();
    // No old result is written, so the symlink below can take the name. symlink fails if anything
    // already stands there.
    SetScene(With({.oldResult = ""}));
    sandbox::WriteFile("/etc/victim", "keep\n");
    ASSERT_EQ(symlink("/etc/victim", kResult), 0);
    EXPECT_EQ(UpdatePreCheck(), 0);
    EXPECT_EQ(sandbox::ReadFile("/etc/victim"), "keep\n");
    struct stat st;
    // lstat looks at the name itself, so a link left in place would not pass as a regular file.
    ASSERT_EQ(lstat(kResult, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(sandbox::ReadFile(kResult), Reason("yes", ""));
}

// A program directory that is not there has no texts: the answer of missing texts, and nothing
// else looked at.
TEST(PreCheckTexts, ProgramDirThatIsNotThere)
{
    SANDBOX_REQUIRED();
    // The texts exist under the real program directory, yet are never reached, because gszArgv0 is
    // pointed elsewhere right after.
    SetScene(Scene{});
    snprintf(gszArgv0, sizeof gszArgv0, "%s", "/nowhere/updater");
    EXPECT_EQ(UpdatePreCheck(), 62);
    // With no texts there is no answer to write, so no result file appears.
    EXPECT_NE(access(kResult, F_OK), 0);
    EXPECT_EQ(PreCheckLines(), std::vector<std::string>{
                                   kP + "Failed to get strings! /nowhere/texts/enu/strings[E]"});
}

// Started through a link of root's that leads to its directory, or to one above it, the
// pre-check judges and reads the real directory: the same texts and patch record, and the same
// answer, as started by its real path.
TEST(PreCheckTexts, ProgramDirReachedThroughALink)
{
    SANDBOX_REQUIRED();
    // A package marker makes the answer non-trivial: status 62 and a reason. A link that changed
    // what was read would then show up in the comparison.
    SetScene(With({.packages = {"MailRelay"}}));
    // An absolute link to the directory, a relative link resolved from /volume1 to the same place,
    // and a link to its parent.
    ASSERT_EQ(symlink(kProgramDir, "/volume1/link"), 0);
    ASSERT_EQ(symlink("../usr/qelt/upd@te", "/volume1/relative"), 0);
    ASSERT_EQ(symlink("/usr/qelt", "/volume1/above"), 0);
    struct Answer {
        int status;
        std::string result;
        std::vector<std::string> logged;
    };
    // Takes the log mark before each run, so each answer holds only its own run's lines.
    auto run = [](const char *szArgv0) {
        snprintf(gszArgv0, sizeof gszArgv0, "%s", szArgv0);
        const size_t mark = analysis_fixture::SyslogMark();
        const int status = UpdatePreCheck();
        return Answer{status, access(kResult, F_OK) == 0 ? sandbox::ReadFile(kResult) : kNone,
                      PreCheckLines(mark)};
    };
    // ASSERTs make sure the run by the real path is itself right before anything is compared
    // against it.
    const Answer real = run(kProgram);
    ASSERT_EQ(real.status, 62);
    ASSERT_EQ(real.result, Reason("yes", "Incompatible:" + Item("Mail Relay") + "<br>"));
    ASSERT_EQ(real.logged, std::vector<std::string>{kP + "Inform user or block update flow"});
    for (const char *szArgv0 :
         {"/volume1/link/updater", "/volume1/relative/updater", "/volume1/above/upd@te/updater"}) {
        SCOPED_TRACE(szArgv0);
        const Answer linked = run(szArgv0);
        EXPECT_EQ(linked.status, real.status);
        EXPECT_EQ(linked.result, real.result);
        EXPECT_EQ(linked.logged, real.logged);
    }
}

// Status 62 goes with both "no" and "yes" answers. "yes" with 62 means the user is informed and
// may go on. In "PackagesAndNoRoom" the reason parts come in the order incompatible, unsupported,
// then room, each ended by "<br>". A missing text still lets a check stop the update, with an
// empty message, as "IscsiTextMissing" shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreCheck,
    ::testing::Values(
        PreCheckCase{"NothingToReport", {}, 0, Reason("yes", ""), {}},
        // A passive HA node is updated through its active peer: nothing is removed or written.
        PreCheckCase{"PassiveHaNode",
                     With({.installed = SysVersion(6, 0, 7000), .haRunning = true}),
                     0,
                     "can_continue=\"old\"\nstale=\"1\"\n",
                     {}},
        PreCheckCase{"MissingTexts",
                     With({.texts = {}}),
                     62,
                     kNone,
                     {kP + "Failed to get strings! " + kStrings + "enu/strings[E]"}},
        PreCheckCase{"MissingTextsForTheLanguage",
                     With({.language = "fre"}),
                     62,
                     kNone,
                     {kP + "Failed to get strings! " + kStrings + "fre/strings[E]"}},
        PreCheckCase{"OtherLanguage",
                     With({.language = "fre",
                           .texts = {{"enu", kEnu}, {"fre", kFre}},
                           .installed = SysVersion(6, 0, 7320)}),
                     62,
                     Reason("no", "Installez d'abord ORW 6.0-7321."),
                     {kP + "orgORWVersion=600", kP + "Version not enough"}},
        // A language code cannot lead the texts path out of texts/, whatever lies there.
        PreCheckCase{"HostileLanguageUp",
                     With({.language = "../..",
                           .texts = {{"enu", kEnu}, {"../..", kEnu}},
                           .installed = SysVersion(6, 0, 7320)}),
                     62,
                     kNone,
                     {kP + "Failed to get strings! " + kStrings + "../../strings[E]"}},
        PreCheckCase{"HostileLanguageDotDot",
                     With({.language = "..", .texts = {{"enu", kEnu}, {"..", kEnu}}}),
                     62,
                     kNone,
                     {kP + "Failed to get strings! " + kStrings + "../strings[E]"}},
        PreCheckCase{"HostileLanguageSlash",
                     With({.language = "x/enu", .texts = {{"enu", kEnu}, {"x/enu", kEnu}}}),
                     62,
                     kNone,
                     {kP + "Failed to get strings! " + kStrings + "x/enu/strings[E]"}},
        PreCheckCase{"UnreadableSystemRecord",
                     With({.installed = "-"}),
                     62,
                     kNone,
                     {kP + "Failed to get system info, errorNum = 6",
                      kP + "Failed to parse version to update"}},
        // The version check: the intermediate version as the upgrade-path rule picks it.
        PreCheckCase{"VersionBuild7320",
                     With({.installed = SysVersion(6, 0, 7320)}),
                     62,
                     Reason("no", "Please update to <b>ORW 6.0-7321</b> first."),
                     {kP + "orgORWVersion=600", kP + "Version not enough"}},
        PreCheckCase{"VersionBuild5000",
                     With({.osName = "QOS", .installed = SysVersion(5, 2, 5000)}),
                     62,
                     Reason("no", "Please update to <b>QOS 5.2-5565</b> first."),
                     {kP + "orgORWVersion=502", kP + "Version not enough"}},
        PreCheckCase{"VersionCode200",
                     With({.installed = SysVersion(2, 0, 900)}),
                     62,
                     Reason("no", "Please update to <b>ORW 2.1</b> first."),
                     {kP + "orgORWVersion=200", kP + "Version not enough"}},
        PreCheckCase{"VersionBuild7321Passes",
                     With({.installed = SysVersion(6, 0, 7321)}),
                     0,
                     Reason("yes", ""),
                     {}},
        // Without its text the version check has nothing to say: the other checks decide.
        PreCheckCase{"VersionTextMissing",
                     With({.texts = {{"enu", Texts("-", "v", "l", "i", "n")}},
                           .installed = SysVersion(6, 0, 7320)}),
                     0,
                     Reason("yes", ""),
                     {kP + "orgORWVersion=600", kP + "Failed to find key [E]"}},
        PreCheckCase{"VersionTextWithDirectives",
                     With({.texts = {{"enu", Texts("%n%s%d 100%%", "v", "l", "i", "n")}},
                           .installed = SysVersion(6, 0, 7320)}),
                     62,
                     Reason("no", "%nORW 6.0-7321%d 100%"),
                     {kP + "orgORWVersion=600", kP + "Version not enough"}},
        // iSCSI LUNs on a volume with at most 100 MiB available, whatever the volume's kind.
        PreCheckCase{
            "IscsiAtTheLimit",
            With({.volumes =
                      {{"/volume1", kBoundaryKb, {kIscsiTrg + "=" + kOneLun}, kBoundaryBytes}}}),
            62,
            Reason("no", "Volume is almost full.<br>[/volume1]"),
            {kP + "Out of free space for iSCSI LUN updater. root path: /volume1",
             kP + kVolumeStop}},
        PreCheckCase{"IscsiAPageAboveTheLimit",
                     With({.volumes = {{"/volume1",
                                        kBoundaryKb + 4,
                                        {kIscsiTrg + "=" + kOneLun},
                                        kBoundaryBytes + 4096}}}),
                     0,
                     Reason("yes", ""),
                     {}},
        PreCheckCase{"IscsiConfWithoutSection",
                     With({.volumes = {{"/volume1", 4096, {kIscsiTrg + "=size=1\n"}}}}),
                     0,
                     Reason("yes", ""),
                     {}},
        // The section lister gives up on a section line of 1024 bytes or more, whatever came
        // before.
        PreCheckCase{
            "IscsiOverlongSectionLine",
            With({.volumes = {{"/volume1",
                               4096,
                               {kIscsiTrg + "=[lun1]\n[" + std::string(1100, 'a') + "]\n"}}}}),
            0,
            Reason("yes", ""),
            {}},
        PreCheckCase{"IscsiSecondConfDecides",
                     With({.volumes = {{"/volume1",
                                        4096,
                                        {kIscsiTrg + "=size=1\n", kIscsiLun + "=" + kOneLun}}}}),
                     62,
                     Reason("no", "Volume is almost full.<br>[/volume1]"),
                     {kP + "Out of free space for iSCSI LUN updater. root path: /volume1",
                      kP + kVolumeStop}},
        PreCheckCase{"IscsiOnAnyKindOfVolume",
                     With({.volumes = {{"/volume1", 204800, {kIscsiTrg + "=" + kOneLun}},
                                       {"/volumeUSB1", 4096, {kIscsiLun + "=" + kOneLun}}}}),
                     62,
                     Reason("no", "Volume is almost full.<br>[/volumeUSB1]"),
                     {kP + "Out of free space for iSCSI LUN updater. root path: /volumeUSB1",
                      kP + kVolumeStop}},
        PreCheckCase{"IscsiTextMissing",
                     With({.texts = {{"enu", Texts("v", "-", "l", "i", "n")}},
                           .volumes = {{"/volume2", 4096, {kIscsiTrg + "=" + kOneLun}}}}),
                     62,
                     Reason("no", "<br>[/volume2]"),
                     {kP + "Out of free space for iSCSI LUN updater. root path: /volume2",
                      kP + "Failed to find key [E]", kP + kVolumeStop}},
        // LDAP server on an HA cluster up to build 15016.
        PreCheckCase{"LdapOnHaBuild15016",
                     With({.installed = SysVersion(7, 0, 15016),
                           .haRunning = true,
                           .haActive = true,
                           .ldap = true}),
                     62,
                     Reason("no", "Stop the LDAP server first.<br>"),
                     {kP + "Failed to check ldap server enable state."}},
        PreCheckCase{"LdapOnHaBuild15017",
                     With({.installed = SysVersion(7, 0, 15017),
                           .haRunning = true,
                           .haActive = true,
                           .ldap = true}),
                     0,
                     Reason("yes", ""),
                     {}},
        PreCheckCase{"LdapWithoutHa",
                     With({.installed = SysVersion(7, 0, 15016), .ldap = true}),
                     0,
                     Reason("yes", ""),
                     {}},
        PreCheckCase{
            "LdapOffOnHa",
            With({.installed = SysVersion(7, 0, 15016), .haRunning = true, .haActive = true}),
            0,
            Reason("yes", ""),
            {}},
        // What the user should know: packages and room, and the update may go on.
        PreCheckCase{
            "OnlyNeverSupported",
            With({.packages = {"WebAlbum", "AudioJukebox", "NotListed"}}),
            62,
            Reason("yes", "Unsupported:" + Item("Audio Jukebox") + Item("Web Album") + "<br>"),
            {kP + "Inform user or block update flow"}},
        PreCheckCase{"OnlyIncompatible",
                     With({.packages = {"MailRelay"}}),
                     62,
                     Reason("yes", "Incompatible:" + Item("Mail Relay") + "<br>"),
                     {kP + "Inform user or block update flow"}},
        PreCheckCase{"PackagesAndNoRoom",
                     With({.volumes = {{"/volume1", 4096}},
                           .packages = {"MediaIndexer", "LegacyCloudSync"},
                           .patch = PatchVersion(2048)}),
                     62,
                     Reason("yes", "Incompatible:" + Item("Media Indexer") +
                                       "<br>Unsupported:" + Item("Cloud Sync (legacy)") +
                                       "<br>Volume is almost full.<br>"),
                     {kP + "Inform user or block update flow"}},
        PreCheckCase{"NoRoom",
                     With({.volumes = {{"/volume1", 4096}}, .patch = PatchVersion(2048)}),
                     62,
                     Reason("yes", "Volume is almost full.<br>"),
                     {kP + "Inform user or block update flow"}},
        PreCheckCase{"Room",
                     With({.volumes = {{"/volume1", 8192}}, .patch = PatchVersion(2048)}),
                     0,
                     Reason("yes", ""),
                     {}},
        // The patch record beside the program: without it the soft checks cannot run.
        PreCheckCase{"MissingPatchRecord",
                     With({.packages = {"MailRelay"}, .patch = "-"}),
                     62,
                     kNone,
                     {kP + "Failed to get patch info, errorNum = 7", kP + "soft check failed"}},
        // An empty text is read without complaint, and says nothing either.
        PreCheckCase{"MissingPatchRecordKeepsEarlierWrites",
                     With({.texts = {{"enu", Texts("", "v", "l", "i", "n")}},
                           .installed = SysVersion(6, 0, 7320),
                           .patch = "-"}),
                     62,
                     Reason("no", ""),
                     {kP + "orgORWVersion=600", kP + "Failed to get patch info, errorNum = 7",
                      kP + "soft check failed"}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
