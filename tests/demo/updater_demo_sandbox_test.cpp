// The demo as a person sees it, piped: one run per model and one with the fault of each model,
// each checked for what it must tell (the phases, the end, the code's meaning, what was put back)
// and for a bar drawn once per record it read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;
// The demo is told this path through its environment, and the test reads the records back from it
// once the run ends.
constexpr const char *kTrace = "/run/demo-progress.trace";

// One run of the demo: the arguments that pick the model and fault, the letters the bar must pass
// through, and the text it must print.
struct DemoCase {
    const char *name;
    std::vector<std::string> args;
    std::string phases;            // the phases the bar goes through, by their record letters
    std::vector<std::string> says; // in this order, each on a line of its own
};

// Lets gtest show a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const DemoCase &c, std::ostream *os)
{
    *os << c.name;
}

// Splits on newlines; a final line without a newline is still kept, and an empty text gives no
// lines.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The record a bar line shows, written as the trace writes it ("P40"); "analysis 0%" is the bar
// of a run that has written no record yet.
std::string RecordOf(const std::string &bar)
{
    // A bar line is two spaces, 25 cells of '#' or space in brackets, a right-aligned percentage,
    // two spaces, then the phase word or a failure text; anything else maps to the empty string.
    static const std::regex shape(R"(^  \[[# ]{25}\] +([0-9]+)%  (.*)$)");
    // A failure bar such as "  [...]  40%  failed in flash, code 20" becomes what "flash" and
    // value "-20", so it reads "P-20" and keeps the flash letter.
    static const std::regex failed(R"(^failed in (\S+), code ([0-9]+)$)");
    std::smatch m, f;
    if (!std::regex_match(bar, m, shape))
        return "";
    std::string what = m[2].str(), value = m[1].str();
    if (std::regex_match(what, f, failed)) {
        what = f[1].str();
        value = "-" + f[2].str();
    }
    // Maps each phase word to its record letter; a bar reading "  60%  flash" gives "P60".
    const std::pair<const char *, const char *> phases[] = {
        {"analysis", "A"}, {"flash", "P"}, {"post-action", "C"}, {"done", "R"}};
    // A "done" bar at 100% maps to "R0", so the finished run's bar matches an "R0" record; any
    // other done percentage stays as shown, and an unknown word gives "?" plus that word, which
    // matches no record.
    for (const auto &[word, letter] : phases)
        if (what == word)
            return letter + (what == "done" && value == "100" ? "0" : value);
    return "?" + what;
}

class Demo : public ::testing::TestWithParam<DemoCase> {};

TEST_P(Demo, TellsWhatTheUpdaterDoes)
{
    // Comes before any work, so the demo runs only when the sandbox allows it.
    SANDBOX_REQUIRED();
    const DemoCase &c = GetParam();
    // The demo binary is looked for in the same directory as this test binary.
    std::vector<std::string> argv = {
        (fs::read_symlink("/proc/self/exe").parent_path() / "updater_demo").string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Appended after the case's arguments, so every case runs with it.
    argv.push_back("--fast");
    const sandbox::RunResult run =
        sandbox::RunProgram(argv, {.env = {std::string("UPDATER_SIM_PROGRESS_TRACE=") + kTrace}});
    ASSERT_TRUE(run.exited) << run.err;
    // Even the fault cases must exit with 0: the demo reports the updater's failure code in its
    // text, not through its own exit status.
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // Piped output must not redraw the bar in place with a carriage return or use escape
    // sequences; each bar has to be a line of its own.
    EXPECT_EQ(run.out.find_first_of("\r\033"), std::string::npos)
        << "control characters in piped output";

    const std::vector<std::string> lines = Lines(run.out);
    size_t at = 0;
    // Each expected text must appear in a later line than the previous one, so a text listed twice
    // needs two lines, and "rewritten" in the Emmc case must follow "Boot files on /dev/sda4:".
    for (const std::string &text : c.says) {
        auto it = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(),
                               [&](const std::string &l) { return l.find(text) != l.npos; });
        ASSERT_TRUE(it != lines.end()) << "missing, or out of order: " << text << "\n" << run.out;
        at = static_cast<size_t>(it - lines.begin()) + 1;
    }

    // Every bar shows a record the updater wrote, in the order written, and a record read again
    // unchanged is not drawn again.
    std::vector<std::string> records = Lines(sandbox::ReadFile(kTrace));
    // std::unique drops only adjacent repeats, so a record rewritten unchanged counts once, while
    // the same record coming back after a different one stays.
    records.erase(std::unique(records.begin(), records.end()), records.end());
    std::vector<std::string> bars;
    for (const std::string &l : lines)
        if (l.rfind("  [", 0) == 0)
            bars.push_back(RecordOf(l));
    // At least the starting bar and one bar from a record are needed for the checks below.
    ASSERT_GE(bars.size(), 2u) << run.out;
    // The first bar is drawn before any record exists, so it is checked here instead of being
    // searched for among the records.
    EXPECT_EQ(bars.front(), "A0") << run.out;
    // The last bar must show the last record written, for example "R0" after a full update or
    // "P-20" after the flash fault.
    EXPECT_EQ(bars.back(), records.back()) << run.out;
    size_t next = 0;
    // Bars from the second on must form an ordered subsequence of the records: each is searched
    // for after the previous match, so a bar out of order or not written by the updater fails.
    for (size_t i = 1; i < bars.size(); ++i) {
        EXPECT_NE(bars[i], bars[i - 1]) << "drawn twice: " << bars[i] << "\n" << run.out;
        auto it =
            std::find(records.begin() + static_cast<std::ptrdiff_t>(next), records.end(), bars[i]);
        ASSERT_TRUE(it != records.end()) << "not a record, or out of order: " << bars[i] << "\n"
                                         << run.out;
        next = static_cast<size_t>(it - records.begin()) + 1;
    }
    // Collapses the bars' first letters into runs, so "A0 A40 P10 P100 C0 R0" gives "APCR".
    std::string phases;
    for (const std::string &bar : bars)
        if (phases.empty() || phases.back() != bar[0])
            phases += bar[0];
    EXPECT_EQ(phases, c.phases) << run.out;
}

// The fault cases end in "AP": the failure bar maps to the flash letter and no post-action or done
// bar follows.
const DemoCase kCases[] = {
    {"Flash",
     {},
     "APCR",
     {"Preparing",
      "  flash:",
      "  images:",
      "  patch:",
      "  archive:",
      "analysis",
      "==== Start flash update ====",
      "Try to Erase MTD Partition",
      "Try to Write MTD Partition",
      "Try to Verify MTD Partition",
      "==== Finish flash update ====",
      "==== Finish updater post-action ====",
      "[#########################] 100%  done",
      "Exit code 0: full update done.",
      "The flash, partition by partition:",
      "RedBoot          untouched",
      "zImage           rewritten",
      "FIS directory: changed entries",
      "zImage: data_len 0x100000 -> 0x090000",
      "Flash rule violations: 0"}},
    {"Emmc",
     {"--model", "emmc"},
     "APCR",
     {"images: the root partition /dev/sda1 and the eMMC boot partition /dev/sda4",
      "==== Start flash update ====", "==== Finish flash update ====",
      "[#########################] 100%  done", "Exit code 0: full update done.",
      "The flash, partition by partition:", "Boot files on /dev/sda4:", "rewritten",
      "/dev/sda4 is unmounted from /tmp/bootmnt", "Flash rule violations: 0"}},
    {"BootDevice",
     {"--model", "bootdev"},
     "APCR",
     {"images: the root partition /dev/sda1 and the boot-device partition /dev/qeltboot2",
      "==== Start flash update ====", "==== Finish flash update ====",
      "[#########################] 100%  done", "Exit code 0: full update done.",
      "Boot files on /dev/qeltboot2:", "rewritten", "The boot lock was released.",
      "The flash is untouched", "Flash rule violations: 0"}},
    {"FlashFault",
     {"--fault"},
     "AP",
     {"with a flash that refuses a FIS entry update", "==== Start flash update ====",
      "QELTMTDModifyFISEntry() fail", "fail to patch new binaries!!", "UPDTRollBack",
      "Failed to accomplish the update! (errno = 20)", "failed in flash, code 20",
      "Exit code 20: UPDTDoPatch, the patch of the flash partitions, failed (flash update).",
      "RedBoot          untouched", "zImage           as before (restored by the roll-back)",
      "vendor           untouched", "FIS directory: every entry as before",
      "The roll-back restored the flash partitions zImage, rd.gz from their backups.",
      "The flash is byte for byte as before the update.", "Flash rule violations: 0"}},
    // The boot files fail before the flash is reached; the restore alone must undo the install,
    // so the partition's files are compared with those before, byte for byte.
    {"EmmcFault",
     {"--model", "emmc", "--fault"},
     "AP",
     {"with a boot partition too small for the new zImage", "(ext2, 768 KiB)",
      "==== Start flash update ====", "file [zImage] is being copied to [/tmp/bootmnt]",
      "failed to install images", "Restoring [zImage]",
      "Failed to accomplish the update! (errno = 16)", "failed in flash, code 16",
      "Exit code 16: the boot-file install failed (flash update).", "zImage           untouched",
      "FIS directory: every entry as before",
      "zImage           196608 bytes crc32 352C3975    196608 bytes crc32 352C3975  untouched",
      "/dev/sda4 is unmounted from /tmp/bootmnt.",
      "The restore put back the boot files zImage, rd.gz, vendor from their backups",
      "The flash is byte for byte as before the update.",
      "The boot files are byte for byte as before the update.", "Flash rule violations: 0"}},
    {"BootDeviceFault",
     {"--model", "bootdev", "--fault"},
     "AP",
     {"with a boot partition too small for the new zImage", "(ext2, 768 KiB)",
      "==== Start flash update ====", "file [zImage] is being copied to [/tmp/bootmnt]",
      "failed to install images", "Restoring [zImage]",
      "Failed to accomplish the update! (errno = 16)", "failed in flash, code 16",
      "Exit code 16: the boot-file install failed (flash update).",
      "zImage           196608 bytes crc32 352C3975    196608 bytes crc32 352C3975  untouched",
      "/dev/qeltboot2 is unmounted from /tmp/bootmnt.", "The boot lock was released.",
      "The flash is untouched",
      "The restore put back the boot files zImage, rd.gz, vendor from their backups",
      "The flash is byte for byte as before the update.",
      "The boot files are byte for byte as before the update.", "Flash rule violations: 0"}},
};

// The generated test names end in each case's name, such as
// Models/Demo.TellsWhatTheUpdaterDoes/EmmcFault, so the names must stay unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Models, Demo, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
