/*
 * Tests ParseOptions, which fills an UPDATER_OPTIONS from argc and argv and returns run, help or
 * refused, together with ApplyOptions and PrintUsage. ApplyOptions copies parsed options into the
 * globals gszVolume, gszLanguage, gszArgv0 and gbGroupUpdate. CommandLine builds a writable argv
 * as main receives it. Each ParseCase row compares the return value and the refusal fields, and,
 * for a run, the flag letters and the copied strings. The rows pin down these rules: -h stops
 * parsing, string options are cut to fixed lengths, and the last option to set the volume wins,
 * including the /tmp that -g sets on eMMC.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "updater.h"

namespace {

// Flags are named by their option letters, in this order: g x s p i r d a, then K for -k pre
// and k for -k post.
std::string FlagLetters(const UPDATER_OPTIONS &o)
{
    // Letters are appended in the array's order, not the command line's, so "-k post -k pre" would
    // still read "Kk".
    std::string s;
    const std::pair<int32_t, char> flags[] = {{o.bGroupUpdate, 'g'},   {o.bDecompress, 'x'},
                                              {o.bFinalPhaseS, 's'},   {o.bPreCheck, 'p'},
                                              {o.bMigrationCopy, 'i'}, {o.bSmallUpdate, 'r'},
                                              {o.bCheckOnDisk, 'd'},   {o.bVerifyPatch, 'a'},
                                              {o.bHookPre, 'K'},       {o.bHookPost, 'k'}};
    for (auto [set, letter] : flags)
        if (set)
            s += letter;
    return s;
}

// 40 characters, longer than the 31 that the volume and verify root keep, so the cut shows.
const std::string k40(40, 'v');

// argv of the program started as /volume1/upd@te/updater with args, as main receives it.
class CommandLine {
  public:
    // words_ holds the start path as argv[0], followed by the test's arguments.
    explicit CommandLine(const std::vector<std::string> &args) : words_{kStartPath}
    {
        words_.insert(words_.end(), args.begin(), args.end());
        // argv_ points into the strings held by words_, so words_ must not change after this, or
        // the pointers could dangle.
        for (std::string &w : words_)
            argv_.push_back(w.data());
        // main's argv ends with a null pointer after argv[argc].
        argv_.push_back(nullptr);
    }
    // Counts the start path but not the terminating null.
    int argc() const { return static_cast<int>(words_.size()); }
    char **argv() { return argv_.data(); }

  private:
    // szArgv0 receives exactly this with -p; otherwise it stays empty.
    static constexpr const char *kStartPath = "/volume1/upd@te/updater";
    std::vector<std::string> words_;
    std::vector<char *> argv_;
};

// The defaults describe a run that changes nothing: no flags, /volume1, enu, no verify root and no
// refusal.
struct ParseCase {
    const char *name;
    std::vector<std::string> args; // after argv[0]
    bool emmc;
    int result;
    std::string flags = "";
    std::string volume = "/volume1";
    std::string language = "enu";
    std::string verifyRoot = "";
    // nRefusal holds the kind of refusal, and cRefused holds the option letter, or '?' for an
    // unknown option or a missing argument.
    int refusal = 0;
    char refused = 0;
};

void PrintTo(const ParseCase &c, std::ostream *os)
{
    *os << c.name;
}

class ParseOptionsTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseOptionsTable, ParsesAsTheCommandLineAsks)
{
    const ParseCase &c = GetParam();
    CommandLine line(c.args);
    UPDATER_OPTIONS o;
    // c.emmc chooses the eMMC behaviour, which makes -g set the volume to /tmp.
    ASSERT_EQ(ParseOptions(line.argc(), line.argv(), c.emmc, &o), c.result);
    // Nothing else is defined after help, so only the return value is checked.
    if (c.result == UPDT_OPTIONS_HELP)
        return;
    EXPECT_EQ(o.nRefusal, c.refusal);
    EXPECT_EQ(o.cRefused, c.refused);
    // After a refusal, only the refusal fields are compared.
    if (c.result == UPDT_OPTIONS_REFUSED)
        return;
    EXPECT_EQ(FlagLetters(o), c.flags);
    EXPECT_EQ(std::string(o.szVolume), c.volume);
    EXPECT_EQ(std::string(o.szLanguage), c.language);
    EXPECT_EQ(std::string(o.szVerifyRoot), c.verifyRoot);
    EXPECT_EQ(std::string(o.szArgv0),
              c.flags.find('p') != std::string::npos ? "/volume1/upd@te/updater" : "");
}

// Short aliases keep the table rows readable. REFUSED rows must spell out the empty strings
// positionally to reach the refusal fields.
constexpr int RUN = UPDT_OPTIONS_RUN;
constexpr int HELP = UPDT_OPTIONS_HELP;
constexpr int REFUSED = UPDT_OPTIONS_REFUSED;

// Notable rows: -f and -b consume the next word before they are refused, "-v -g" takes "-g" as the
// volume, and words that are not options do not stop the scan.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseOptionsTable,
    ::testing::Values(
        ParseCase{"NoOptions", {}, false, RUN}, ParseCase{"HelpAlone", {"-h"}, false, HELP},
        ParseCase{"HelpStopsParsing", {"-h", "-Z", "-k", "bad"}, false, HELP},
        ParseCase{"InvalidBeforeHelp",
                  {"-Z", "-h"},
                  false,
                  REFUSED,
                  "",
                  "",
                  "",
                  "",
                  UPDT_REFUSED_OPTION,
                  '?'},
        ParseCase{
            "MissingArgument", {"-v"}, false, REFUSED, "", "", "", "", UPDT_REFUSED_OPTION, '?'},
        ParseCase{"FTakesItsWordThenIsRefused",
                  {"-f", "x"},
                  false,
                  REFUSED,
                  "",
                  "",
                  "",
                  "",
                  UPDT_REFUSED_OPTION,
                  'f'},
        ParseCase{"BTakesItsWordThenIsRefused",
                  {"-b", "-g"},
                  false,
                  REFUSED,
                  "",
                  "",
                  "",
                  "",
                  UPDT_REFUSED_OPTION,
                  'b'},
        ParseCase{"HookIsCaseSensitive",
                  {"-k", "Pre"},
                  false,
                  REFUSED,
                  "",
                  "",
                  "",
                  "",
                  UPDT_REFUSED_HOOK,
                  'k'},
        ParseCase{"HookPreThenPostSetsBoth", {"-k", "pre", "-k", "post"}, false, RUN, "Kk"},
        ParseCase{"PlainFlags", {"-x", "-s", "-i"}, false, RUN, "xsi"},
        ParseCase{
            "PreCheckCopiesStartPath", {"-p", "-l", "deu"}, false, RUN, "p", "/volume1", "deu"},
        ParseCase{"EmptyLanguageKeepsDefault", {"-l", ""}, false, RUN},
        ParseCase{
            "LanguageCutToSeven", {"-l", "abcdefghij"}, false, RUN, "", "/volume1", "abcdefg"},
        ParseCase{"VolumeCutToThirtyOne", {"-v", k40}, false, RUN, "", k40.substr(0, 31)},
        ParseCase{"VerifyRootCutToThirtyOne",
                  {"-a", k40},
                  false,
                  RUN,
                  "a",
                  "/volume1",
                  "enu",
                  k40.substr(0, 31)},
        ParseCase{"EmmcGroupAfterVolume", {"-v", "/volume2", "-g"}, true, RUN, "g", "/tmp"},
        ParseCase{"EmmcVolumeAfterGroup", {"-g", "-v", "/volume2"}, true, RUN, "g", "/volume2"},
        ParseCase{"GroupKeepsVolumeOffEmmc", {"-g"}, false, RUN, "g"},
        ParseCase{"LastVolumeWins", {"-d", "/p", "-v", "/v"}, false, RUN, "d", "/v"},
        ParseCase{
            "SmallUpdateSetsVolume", {"-v", "/v", "-r", "/volume3"}, false, RUN, "r", "/volume3"},
        ParseCase{
            "CheckAndVerifyTogether", {"-d", "x", "-a", "y"}, false, RUN, "da", "x", "enu", "y"},
        ParseCase{"DashWordIsAnArgument", {"-v", "-g"}, false, RUN, "", "-g"},
        ParseCase{"OptionsAfterOtherWords", {"foo", "-g", "bar"}, false, RUN, "g"}),
    [](const auto &info) { return std::string(info.param.name); });

// A second call must start over at argv[1] with cleared flags; a scan position kept from the first
// call would skip -x, and a leftover -g would show as "gx".
TEST(ParseOptions, RestartsForEveryCall)
{
    std::string a0 = "updater", g = "-g", x = "-x";
    char *first[] = {a0.data(), g.data(), nullptr};
    char *second[] = {a0.data(), x.data(), nullptr};
    UPDATER_OPTIONS o;
    ASSERT_EQ(ParseOptions(2, first, 0, &o), UPDT_OPTIONS_RUN);
    ASSERT_EQ(ParseOptions(2, second, 0, &o), UPDT_OPTIONS_RUN);
    EXPECT_EQ(FlagLetters(o), "x");
}

// The settings are written from the options alone: stale values of an earlier run are replaced,
// the defaults included, and the start path only with -p.
TEST(ApplyOptions, SettingsFollowTheParsedOptions)
{
    struct Case {
        std::vector<std::string> args;
        const char *volume, *language, *argv0;
        int32_t group;
    };
    // The third row shows that an empty -l keeps enu and that -p copies the start path.
    const Case cases[] = {
        {{}, "/volume1", "enu", "stale", 0},
        {{"-g", "-v", "/volume2", "-l", "cht"}, "/volume2", "cht", "stale", 1},
        {{"-p", "-l", ""}, "/volume1", "enu", "/volume1/upd@te/updater", 0},
    };
    for (const Case &c : cases) {
        CommandLine line(c.args);
        // Every global is made stale first, so that each expected value proves ApplyOptions wrote
        // it; 7 is neither 0 nor 1.
        snprintf(gszVolume, sizeof gszVolume, "stale");
        snprintf(gszLanguage, sizeof gszLanguage, "stale");
        snprintf(gszArgv0, sizeof gszArgv0, "stale");
        gbGroupUpdate = 7;

        UPDATER_OPTIONS o;
        ASSERT_EQ(ParseOptions(line.argc(), line.argv(), 0, &o), UPDT_OPTIONS_RUN);
        ApplyOptions(&o);
        EXPECT_STREQ(gszVolume, c.volume);
        EXPECT_STREQ(gszLanguage, c.language);
        EXPECT_STREQ(gszArgv0, c.argv0);
        EXPECT_EQ(gbGroupUpdate, c.group);
    }
    // The globals are cleared so that tests run after this one do not see values from these rows.
    gszArgv0[0] = gszVolume[0] = gszLanguage[0] = '\0';
    gbGroupUpdate = 0;
}

TEST(PrintUsage, BannerThenTheSevenLines)
{
    testing::internal::CaptureStdout();
    PrintUsage();
    std::string out = testing::internal::GetCapturedStdout();
    const std::string usage =
        "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
        " -g: for group update\n"
        " -v: specify an avaible volume for upgrade task.\n"
        " -x: decompress hda1.tgz to QeltUpgrade.tar, default to mv hda1.tgz to "
        "QeltUpgrade.tar.gz\n"
        " -d: specify an upd@ter path and check version of system on disk.\n"
        " -a: check the recover patch is available or not.\n"
        " -k: execute pre/post hook\n";
    // Only the banner's existence is checked; every line after it must match the usage text byte
    // for byte.
    size_t banner = out.find('\n');
    ASSERT_NE(banner, std::string::npos);
    EXPECT_GT(banner, 0u);
    EXPECT_EQ(out.substr(banner + 1), usage);
}

} // namespace
