// A full update of a sample appliance, for people to watch: run inside the appliance sandbox
// (scripts/demo does), it builds the appliance on the simulated flash, runs the updater's test
// build, shows the updater's own account of the run (its syslog lines and its progress file)
// as it happens, and says at the end what the exit code means and what changed.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "../../updater/entry/exit_codes.hpp"
#include "qelt.h"
#include "qeltsim.hpp"
#include "sandbox.hpp"
#include "testkit.hpp"

// The demo's own environment, copied into the updater's with any QELT_SIM_PACE replaced.
extern char **environ;

namespace {

namespace fs = std::filesystem;
// The patch directory: the update's files are written here and the updater is started with an
// argv[0] inside it.
constexpr const char *kPatch = "/volume1/upd@te";
// The same unique= value goes into the appliance's qeltinfo.conf and the patch's VERSION.
constexpr const char *kUnique = "qelt_armada_x31";
// The progress record the updater writes and ReadRecord parses.
constexpr const char *kProgress = "/tmp/update.progress";
// A mount point of the demo's own for reading the boot partition, apart from /tmp/bootmnt, which
// is checked after the run.
constexpr const char *kBootLook = "/run/demo/bootlook";
// Key of the System V semaphore that BootLockReleased reads.
constexpr key_t kBootLockKey = 0x87222760;
// The flash at 1.8 times the appliance's speed: a default run then takes 10 to 20 seconds in
// all, most of it in the flash phase.
constexpr const char *kPace = "0.55";

// Printed on stdout for --help and on stderr after an unknown option.
constexpr const char *kUsage =
    "Usage: updater_demo [--model flash|emmc|bootdev] [--fault] [--fast] [--verbose]\n"
    "  --model    where the boot files live: in flash (default), on an eMMC boot partition as\n"
    "             well, or on the boot-device partition\n"
    "  --fault    a failure the update must undo: on the flash model the flash refuses the\n"
    "             second FIS entry update (code 20, the roll-back); on the others the boot\n"
    "             partition has no room for the new zImage (code 16, the boot files restored)\n"
    "  --fast     the flash works at the simulator's speed instead of the appliance's\n"
    "  --verbose  every syslog line of the updater, not only those of its steps\n";

// The defaults give the flash model, no fault, the appliance's pace and only the step lines.
struct Options {
    std::string model = "flash";
    bool fault = false;
    bool fast = false;
    bool verbose = false;
};

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A checksum line as the system's list writer makes it: cksum's CRC line, then the offset code
// and byte sum of the file's first window.
std::string ListLine(const std::string &name, const std::string &contents)
{
    // Run in the patch directory with the bare name, so the name in cksum's line is the one the
    // list must carry.
    sandbox::RunResult r =
        sandbox::RunProgram({"/usr/bin/cksum", "-o", "3", name}, {.cwd = kPatch});
    // Only cksum's first line is kept.
    std::string line = r.out.substr(0, r.out.find('\n'));
    int sum = 0;
    // At most the first 4 bytes, each read as unsigned: "abcd" sums to 97 + 98 + 99 + 100 = 394,
    // and a shorter file sums what it has.
    for (size_t i = 0; i < std::min<size_t>(4, contents.size()); ++i)
        sum += static_cast<unsigned char>(contents[i]);
    // The line gains the file's length and that sum, e.g. 589824 for the 0x90000-byte zImage.
    return line + " " + std::to_string(contents.size()) + " " + std::to_string(sum);
}

// The reflected CRC-32 with polynomial 0xEDB88320 and inverted start and end, one bit at a time;
// Describe uses it to tell boot files apart.
uint32_t Crc32(const std::string &bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string Joined(const std::vector<std::string> &items)
{
    // Items separated by ", "; an empty list gives an empty string.
    std::string out;
    for (const std::string &item : items)
        out += (out.empty() ? "" : ", ") + item;
    return out;
}

std::string Hex(uint32_t value)
{
    char text[16];
    // At least six hex digits, so 0x40000 prints as 0x040000.
    std::snprintf(text, sizeof text, "0x%06X", value);
    return text;
}

// ---- The flash and its FIS directory ----

struct FisEntry {
    std::string name;
    uint32_t base = 0, size = 0, dataLength = 0;
};

std::vector<FisEntry> ReadFis()
{
    // Room for 16 descriptors; the count the call returns is capped to it, and a negative count
    // leaves the list empty.
    std::vector<fis_image_desc> fis(16);
    int end = static_cast<int>(fis.size() * sizeof(fis_image_desc));
    int n = QELTMTDGetPartitionInfo("/dev/mtd5", fis.data(), end, &end);
    std::vector<FisEntry> out;
    for (int i = 0; i < std::min(n, static_cast<int>(fis.size())); ++i)
        out.push_back({std::string(fis[i].name, strnlen(fis[i].name, sizeof fis[i].name)),
                       fis[i].flash_base, fis[i].size, fis[i].data_length});
    return out;
}

void ShowFis(const char *title, const std::vector<FisEntry> &fis)
{
    std::printf("\n%s: FIS directory of /dev/mtd5\n", title);
    std::printf("  %-16s %-10s %-10s %-10s\n", "name", "flash_base", "size", "data_len");
    // Names longer than 16 characters are cut in the table.
    for (const FisEntry &e : fis)
        std::printf("  %-16.16s 0x%08X 0x%08X 0x%08X\n", e.name.c_str(), e.base, e.size,
                    e.dataLength);
}

const FisEntry *Find(const std::vector<FisEntry> &fis, const std::string &name)
{
    // The first entry of that name; the pointer stays valid while the vector lives.
    for (const FisEntry &e : fis)
        if (e.name == name)
            return &e;
    return nullptr;
}

std::string Window(const std::string &image, const FisEntry &e)
{
    // substr stops at the image's end, and an entry whose base lies past it gives an empty window.
    return e.base < image.size() ? image.substr(e.base, e.size) : std::string();
}

// Partition by partition: what the run did to each, judged by its bytes and its entry.
void ShowFlashChanges(const std::vector<FisEntry> &before, const std::vector<FisEntry> &after,
                      const std::string &imageBefore, const std::string &imageAfter,
                      const std::vector<std::string> &restored)
{
    std::printf("\nThe flash, partition by partition:\n");
    // Names of the before table keep its order; entries that appear only after the run follow
    // them.
    std::vector<std::string> names;
    for (const FisEntry &e : before)
        names.push_back(e.name);
    for (const FisEntry &e : after)
        if (!Find(before, e.name))
            names.push_back(e.name);
    std::vector<std::string> fisChanges;
    for (const std::string &name : names) {
        const FisEntry *b = Find(before, name);
        const FisEntry *a = Find(after, name);
        std::string what;
        if (!a) {
            what = "removed from the FIS directory";
        } else if (!b) {
            what = "added to the FIS directory";
        } else {
            // Each side is read through its own entry, so a partition moved with its bytes
            // unchanged counts as resized, not rewritten.
            bool bytes = Window(imageBefore, *b) != Window(imageAfter, *a);
            bool resized = b->size != a->size || b->base != a->base;
            if (bytes)
                what = "rewritten";
            if (resized)
                what += std::string(what.empty() ? "" : ", ") + "resized " + Hex(b->size) + " at " +
                        Hex(b->base) + " -> " + Hex(a->size) + " at " + Hex(a->base);
            // Same bytes and place: the roll-back's restore list tells a partition it wrote back
            // from one the run never touched.
            if (what.empty())
                what = std::find(restored.begin(), restored.end(), name) != restored.end()
                           ? "as before (restored by the roll-back)"
                           : "untouched";
            // A change of data_len alone does not alter the verdict above, but every changed field
            // is listed below.
            std::string fields;
            if (b->size != a->size)
                fields += " size " + Hex(b->size) + " -> " + Hex(a->size);
            if (b->base != a->base)
                fields += " flash_base " + Hex(b->base) + " -> " + Hex(a->base);
            if (b->dataLength != a->dataLength)
                fields += " data_len " + Hex(b->dataLength) + " -> " + Hex(a->dataLength);
            if (!fields.empty())
                fisChanges.push_back(name + ":" + fields);
        }
        std::printf("  %-16s %s\n", name.c_str(), what.c_str());
    }
    if (fisChanges.empty()) {
        std::printf("FIS directory: every entry as before\n");
    } else {
        std::printf("FIS directory: changed entries\n");
        for (const std::string &c : fisChanges)
            std::printf("  %s\n", c.c_str());
    }
}

// ---- The boot partition of the eMMC and boot-device models ----

bool Mounted(const std::string &point)
{
    // Spaces on both sides match the mount point field whole, so /tmp/bootmnt does not match
    // /tmp/bootmnt2.
    return sandbox::ReadFile("/proc/mounts").find(" " + point + " ") != std::string::npos;
}

// Every file on the boot partition by name, read from a read-only mount of its own.
std::optional<std::map<std::string, std::string>> BootFiles(const std::string &device)
{
    fs::create_directories(kBootLook);
    // Read-only, so looking cannot change what the updater left; a failed mount gives nullopt.
    if (mount(device.c_str(), kBootLook, "ext2", MS_RDONLY, nullptr) != 0)
        return std::nullopt;
    std::map<std::string, std::string> files;
    for (const auto &e : fs::recursive_directory_iterator(kBootLook))
        if (e.is_regular_file())
            files[fs::relative(e.path(), kBootLook).string()] =
                sandbox::ReadFile(e.path().string());
    // Unmounted before returning, so the look after the run mounts the device afresh.
    umount(kBootLook);
    return files;
}

std::string Describe(const std::string &bytes)
{
    char text[48];
    // The size padded to 8 digits and the CRC in 8 hex digits fit in the 48 bytes.
    std::snprintf(text, sizeof text, "%8zu bytes crc32 %08X", bytes.size(), Crc32(bytes));
    return text;
}

void ShowBootFiles(const std::string &device, const std::map<std::string, std::string> &files)
{
    std::printf("\nBoot files on %s:\n", device.c_str());
    for (const auto &[name, bytes] : files)
        std::printf("  %-14s %s\n", name.c_str(), Describe(bytes).c_str());
}

// Before and after, file by file; returns the files that are not as before.
std::vector<std::string> ShowBootChanges(const std::string &device,
                                         const std::map<std::string, std::string> &before,
                                         const std::map<std::string, std::string> &after)
{
    std::printf("\nBoot files on %s:\n", device.c_str());
    std::printf("  %-14s %-30s %-30s\n", "name", "before", "after");
    // Used as a sorted union of the names on either side; the values are never read.
    std::map<std::string, int> names;
    for (const auto &[name, bytes] : before)
        names[name] = 0;
    for (const auto &[name, bytes] : after)
        names[name] = 0;
    std::vector<std::string> changed;
    for (const auto &[name, unused] : names) {
        auto b = before.find(name);
        auto a = after.find(name);
        std::string was = b == before.end() ? "(none)" : Describe(b->second);
        std::string now = a == after.end() ? "(none)" : Describe(a->second);
        // Only in after: new; only in before: removed; otherwise the bytes decide between
        // untouched and rewritten.
        const char *what = b == before.end()        ? "new"
                           : a == after.end()       ? "removed"
                           : b->second == a->second ? "untouched"
                                                    : "rewritten";
        // Collected as e.g. "zImage (rewritten)" for the closing summary; untouched files are left
        // out, so an empty result means every file is as before.
        if (std::strcmp(what, "untouched") != 0)
            changed.push_back(name + " (" + what + ")");
        std::printf("  %-14s %-30s %-30s %s\n", name.c_str(), was.c_str(), now.c_str(), what);
    }
    return changed;
}

// ---- The exit code ----

std::string CodeMeaning(int code, char phase)
{
    // The table is looked up with the phase as well as the code; a null answer means the code is
    // not in it.
    const char *meaning = updt::MeaningOfExitCode(code, phase);
    return meaning ? meaning : "not a code of the updater's table";
}

// ---- The run as it happens ----

// The progress record as the user interface reads it: phase and value, under a shared lock
// (the updater writes it under an exclusive one, in place).
std::optional<std::pair<char, int>> ReadRecord()
{
    int fd = open(kProgress, O_RDONLY | O_CLOEXEC);
    // No file yet means the updater has not written a record.
    if (fd < 0)
        return std::nullopt;
    char text[32] = {};
    ssize_t n = -1;
    // If the lock cannot be had, n stays -1 and the record is treated as absent.
    if (flock(fd, LOCK_SH) == 0) {
        // At most 31 bytes from the start, so the zeroed last byte keeps text terminated.
        n = pread(fd, text, sizeof text - 1, 0);
        flock(fd, LOCK_UN);
    }
    close(fd);
    // A record reads phase, ':', value, ':': "P:42:" gives ('P', 42) and "P:-20:" gives ('P',
    // -20); fewer than 3 bytes or no ':' second gives nullopt.
    if (n < 3 || text[1] != ':')
        return std::nullopt;
    char *end = nullptr;
    long value = std::strtol(text + 2, &end, 10);
    // No digits, or no ':' after them, rejects the record.
    if (end == text + 2 || *end != ':')
        return std::nullopt;
    return std::make_pair(text[0], static_cast<int>(value));
}

const char *PhaseName(char phase)
{
    switch (phase) {
    case 'A':
        return "analysis";
    case 'P':
        return "flash";
    case 'C':
        return "post-action";
    case 'R':
    // 'R' and 'S' both end the run; BarText shows either at 100%.
    case 'S':
        return "done";
    default:
        return "?";
    }
}

// The bar of one record: the phase's percentage, 100% once done; a failure names the phase it
// ended in and the code.
std::string BarText(char phase, int value)
{
    // ('P', 42) gives 10 '#' padded to 25 columns and "42%  flash"; ('P', -20) gives an empty bar,
    // 0% and "failed in flash, code 20"; ('S', 7) gives a full bar at 100%.
    std::string what = PhaseName(phase);
    int shown = value;
    if (value < 0) {
        what = std::string("failed in ") + what + ", code " + std::to_string(-value);
        shown = 0;
    } else if (phase == 'R' || phase == 'S') {
        shown = 100;
    }
    // A value past 100 shows as 100, so the bar never exceeds its 25 columns.
    shown = std::clamp(shown, 0, 100);
    std::string bar(static_cast<size_t>(shown / 4), '#');
    bar.resize(25, ' ');
    char text[128];
    std::snprintf(text, sizeof text, "  [%s] %3d%%  %s", bar.c_str(), shown, what.c_str());
    return text;
}

// A message as a person reads it: the source position at its head dropped, a function's name
// kept where it says whose step it is.
std::string Plain(const std::string &message)
{
    using std::regex_constants::format_first_only;
    // "x.cpp:12(Func) text" becomes "Func: text".
    static const std::regex fileFunc(R"(^\S+\.cpp:[0-9]+\((\w+)\) )");
    // "x.cpp:12 Func(3): text" becomes "Func: text".
    static const std::regex fileThenFunc(R"(^\S+\.cpp:[0-9]+ (\w+)\([0-9]+\): ?)");
    // "x.cpp:12 text" and "x.cpp(3): text" lose their head and keep the text.
    static const std::regex file(R"(^\S+\.cpp(:[0-9]+ |\([0-9]+\): ))");
    // "Func(3): text" becomes "Func: text".
    static const std::regex func(R"(^(\w+)\([0-9]+\): ?)");
    // The forms that name a function are tried first and the first match wins; only when none
    // matches is a bare file head removed.
    for (const std::regex *head : {&fileFunc, &fileThenFunc, &func})
        if (std::regex_search(message, *head))
            return std::regex_replace(message, *head, "$1: ", format_first_only);
    return std::regex_replace(message, file, "", format_first_only);
}

// The lines of the updater's syslog a person needs to follow the run: its start, the flash
// update's start and end and the model's branch, each partition's erase, write and verify tries,
// the boot files copied, failures, the roll-back's steps and the post-action.
bool Wanted(const std::string &message)
{
    // Matched against the plain form, after Plain has removed the source head.
    static const std::regex step(
        "^Start of the updater|^====|^The .* exist\\.|Try to (Erase|Write|Verify|Update)|"
        "^UPDTDoPatch: |RESIZE|is being copied to|^Restoring \\[|^QELTMTD\\w+: |^UPDTRollBack|"
        "for System Migration|^Decompress|QeltUpgrade\\.tar is written|Congratulations|"
        "^Failed to accomplish");
    // A failure of the road or of its engines; their modules head a message with "file.cpp:N".
    static const std::regex road(R"(^\w+\.cpp:[0-9]+ )");
    // "x.cpp:10 Failed to open ..." is wanted: its raw form has the module head and its plain form
    // starts with the failure.
    static const std::regex failure(R"(^([Ff]ail(ed)? to |malloc fail))");
    const std::string plain = Plain(message);
    // A step line is wanted whatever its head; a failure only when its raw message starts with a
    // module's "file.cpp:N".
    return std::regex_search(plain, step) ||
           (std::regex_search(message, road) && std::regex_search(plain, failure));
}

// Draws the bar and the syslog lines: in a terminal the bar stays in its place above the lines
// while it is on the screen; piped, every redraw is a line of its own.
class Screen {
  public:
    // The defaults of 24 rows and 80 columns stand unless stdout is a terminal reporting more than
    // 2 rows and 20 columns.
    Screen() : tty_(isatty(STDOUT_FILENO) == 1)
    {
        struct winsize ws = {};
        if (tty_ && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 2 && ws.ws_col > 20) {
            rows_ = ws.ws_row;
            cols_ = ws.ws_col;
        }
    }

    void Bar(const std::string &text)
    {
        // Climbs up_ lines to the bar, redraws it, clears the rest of that row and goes back down:
        // with the bar and 3 lines under it, up_ is 4. Once up_ reaches the screen's height the
        // old bar has scrolled away, so a new one is printed below and the count restarts at 1.
        if (tty_ && up_ > 0 && up_ < rows_) {
            std::printf("\033[%dA\r%s\033[K\033[%dB\r", up_, text.c_str(), up_);
        } else {
            std::printf("%s\n", text.c_str());
            up_ = 1;
        }
        std::fflush(stdout);
    }

    void Line(double seconds, const std::string &text)
    {
        char head[32];
        std::snprintf(head, sizeof head, "  %6.2fs  ", seconds);
        std::string line = head + text;
        // A line the terminal wraps would put the bar out of the count.
        if (tty_ && line.size() >= static_cast<size_t>(cols_))
            line.resize(static_cast<size_t>(cols_ - 1));
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        // Before any bar is drawn there is nothing to count from.
        if (up_ > 0)
            ++up_;
    }

  private:
    bool tty_;
    int rows_ = 24, cols_ = 80;
    int up_ = 0; // lines from the cursor up to the bar; 0: no bar drawn yet
};

std::string Trimmed(std::string text)
{
    // Only trailing newlines and spaces go; the head of the message stays for Plain and Wanted.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// ---- What the roll-back did ----

// What the roll-back wrote back from the backups, by its log: the flash partitions (their
// restore commands) and the boot files.
std::vector<std::string> Restored(size_t syslogFrom, const std::regex &line)
{
    std::vector<std::string> names;
    // Lines of any level logged since syslogFrom; each match adds its first group, so a name
    // restored twice appears twice.
    for (const std::string &m : sandbox::SyslogSince(syslogFrom, sandbox::kAnyLevel)) {
        std::smatch match;
        if (std::regex_search(m, match, line))
            names.push_back(match[1].str());
    }
    return names;
}

// Until the progress file is written or 50 ms have passed.
void WaitForProgress(int watch)
{
    struct pollfd p = {watch, POLLIN, 0};
    // Without a watch, a plain 50 ms nap; with one, poll waits up to 50 ms and returns at once on
    // timeout or error.
    if (watch < 0 || poll(&p, 1, 50) <= 0) {
        if (watch < 0) {
            struct timespec nap = {0, 50 * 1000 * 1000};
            nanosleep(&nap, nullptr);
        }
        return;
    }
    alignas(struct inotify_event) char events[4096];
    // The descriptor is non-blocking, so the loop ends when the queue is empty; events for other
    // files in /tmp are consumed and the caller looks again either way.
    for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const struct inotify_event *>(events + at);
            if (e->len > 0 && std::strcmp(e->name, "update.progress") == 0)
                return;
            // Each event is its header followed by len bytes of name, padding included.
            at += static_cast<ssize_t>(sizeof *e + e->len);
        }
    }
}

bool BootLockReleased()
{
    // Flags of 0 only find an existing set; when there is none the lock counts as not released.
    int sem = semget(kBootLockKey, 1, 0);
    return sem >= 0 && semctl(sem, 0, GETVAL) == 1;
}

std::optional<Options> Parse(int argc, char **argv, int &status)
{
    Options o;
    // status becomes 0 after --help and 2 after a bad argument; on success it is left as the
    // caller set it.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            status = 0;
            return std::nullopt;
        }
        // --model as the last argument has no value and so falls through to the unknown-option
        // error.
        if (arg == "--model" && i + 1 < argc)
            o.model = argv[++i];
        else if (arg == "--fault")
            o.fault = true;
        else if (arg == "--fast")
            o.fast = true;
        else if (arg == "--verbose")
            o.verbose = true;
        else {
            std::fprintf(stderr, "updater_demo: unknown option %s\n%s", arg.c_str(), kUsage);
            status = 2;
            return std::nullopt;
        }
    }
    // Checked after all arguments, so a later --model overrides an earlier one.
    if (o.model != "flash" && o.model != "emmc" && o.model != "bootdev") {
        std::fprintf(stderr, "updater_demo: unknown model %s (flash, emmc or bootdev)\n",
                     o.model.c_str());
        status = 2;
        return std::nullopt;
    }
    return o;
}

void Step(const std::string &text)
{
    std::printf("  %s\n", text.c_str());
    std::fflush(stdout);
}

// The boot partition of --fault: the old boot files fit, the new zImage does not.
constexpr unsigned kSmallBootKiB = 768;

int Demo(const Options &o)
{
    // On the eMMC and boot-device models the fault is a too-small boot partition; on the flash
    // model it is a refused FIS entry update, set up further down.
    const bool bootFault = o.fault && o.model != "flash";
    std::printf("Preparing a sample appliance, model %s%s:\n", o.model.c_str(),
                !o.fault    ? ""
                : bootFault ? ", with a boot partition too small for the new zImage"
                            : ", with a flash that refuses a FIS entry update");
    Step("flash: 3.25 MiB of NOR with RedBoot, zImage, rd.gz, vendor and the FIS directory");
    fs::create_directories("/run/demo");
    qeltsim::Sim sim("/run/demo/sim.state");
    sim.SetupDefaultNor("/dev");
    // Kept because the patch's RedBoot.msys gets the same bytes.
    const std::string redboot = testkit::SeededBytes(0x9000, 1);
    // Each region is filled with seeded bytes of its own seed.
    sim.WriteRaw(0x000000, redboot);
    sim.WriteRaw(0x040000, testkit::SeededBytes(0x100000, 2));
    sim.WriteRaw(0x140000, testkit::SeededBytes(0x100000, 3));
    sim.WriteRaw(0x2C0000, testkit::SeededBytes(0x14000, 4));
    // All 0x340000 bytes, the 3.25 MiB named in the step line, are marked locked in the simulator.
    sim.SetLocked(0, 0x340000, true);

    std::string info = std::string("unique=\"") + kUnique + "\"\n";
    // The old boot files: 0x30000 and 0x40000 bytes of zImage and rd.gz, and a short vendor file.
    std::vector<sandbox::ImageFile> boot = {{"zImage", testkit::SeededBytes(0x30000, 22)},
                                            {"rd.gz", testkit::SeededBytes(0x40000, 23)},
                                            {"vendor", "old vendor"}};
    std::unique_ptr<sandbox::BlockDevice> bootDev;
    // 768 KiB under --fault on these models, 8192 KiB otherwise.
    const unsigned bootKiB = bootFault ? kSmallBootKiB : 8192;
    const std::string bootSize = bootFault ? ", " + std::to_string(bootKiB) + " KiB" : "";
    if (o.model == "emmc") {
        Step("images: the root partition /dev/sda1 and the eMMC boot partition /dev/sda4 (ext2" +
             bootSize + ")");
        info += "support_emmc_boot=\"yes\"\n";
        bootDev =
            std::make_unique<sandbox::BlockDevice>("sda4", sandbox::MakeExt2Image(boot, bootKiB));
    } else if (o.model == "bootdev") {
        Step("images: the root partition /dev/sda1 and the boot-device partition /dev/qeltboot2 "
             "(ext2" +
             bootSize + ")");
        // Set only for the boot-device model.
        sandbox::SetKernelFlag("qelt_dyn_module", "1\n");
        sandbox::SetKernelFlag("qelt_install_flag", "");
        bootDev = std::make_unique<sandbox::BlockDevice>("qeltboot2",
                                                         sandbox::MakeExt2Image(boot, bootKiB));
    } else {
        Step("images: the root partition /dev/sda1 (ext2)");
    }
    // The appliance's own version, 6.1-8000, below the patch's 6.2-8001.
    sandbox::WriteFile("/etc.defaults/qeltinfo.conf", info);
    sandbox::WriteFile("/etc.defaults/VERSION", "majorversion=\"6\"\nminorversion=\"1\"\n"
                                                "buildphase=\"3\"\nbuildnumber=\"8000\"\n");
    sandbox::SetSfdiskOutput(1, "/dev/sda1 2048 4982527 4980480 fd Linux raid autodetect\n");
    // The root partition starts with one file, etc/keep.
    sandbox::BlockDevice root("sda1", sandbox::MakeExt2Image({{"etc/keep", "old system"}}, 8192));

    Step("patch: /volume1/upd@te with version 6.2-8001, zImage, rd.bin, vendor, RedBoot.msys and "
         "their checksum list");
    fs::create_directories(kPatch);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"VERSION", std::string("unique=\"") + kUnique +
                        "\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
                        "productversion=\"6.2.0\"\nbuildnumber=\"8001\"\nextractsize="
                        "\"70000\"\npackageextractsize=\"16\"\n"
                        "indexdbextractsize=\"10\"\nqelthdpackimgextractsize=\"20\"\n"},
        {"zImage", testkit::SeededBytes(0x90000, 12)},
        {"rd.bin", testkit::SeededBytes(0x100000, 13)},
        {"vendor", testkit::SeededBytes(0x14000, 14)}};
    std::string list;
    for (const auto &[name, contents] : files) {
        // Each file is written before its line is made, since ListLine runs cksum on the file
        // itself.
        sandbox::WriteFile(std::string(kPatch) + "/" + name, contents);
        // The ramdisk's line also names rd.gz, the name the boot partition's list selects.
        list += ListLine(name, contents) + (name == "rd.bin" ? " rd.gz\n" : "\n");
    }
    // One line per file, in the order of the list above.
    sandbox::WriteFile(std::string(kPatch) + "/checksum.qelt", list);
    sandbox::WriteFile(std::string(kPatch) + "/RedBoot.msys", redboot);
    sandbox::WriteFile(std::string(kPatch) + "/packages/base.spk", "package");

    Step("archive: hda1.tgz, 64 MiB of system packed with xz, and the packages");
    // Mostly compressible, so that packing it takes well under a second.
    sandbox::WriteFile("/run/demo/payload",
                       testkit::SeededBytes(4 << 20, 31) + std::string(60 << 20, 'a'));
    // xz at level 0 on four threads, written into hda1.tgz through the shell's redirection.
    sandbox::RunResult xz = sandbox::RunProgram(
        {"/bin/sh", "-c", "xz -0 -T4 -c /run/demo/payload > /volume1/upd@te/hda1.tgz"});
    if (xz.exitCode != 0) {
        std::fprintf(stderr, "updater_demo: xz failed: %s\n", xz.err.c_str());
        return 1;
    }
    // As the usage text says, the second FIS entry update then fails, here with EIO.
    if (o.fault && !bootFault)
        sim.FailRequest("FISENTRY", "*", 2, EIO);

    std::printf("\nFlash partitions:\n%s", sim.Table().c_str());
    // Snapshots of the FIS table, the whole flash image and the boot files, each compared with its
    // counterpart after the run.
    const std::vector<FisEntry> fisBefore = ReadFis();
    ShowFis("Before", fisBefore);
    const std::string flashBefore = sim.Image();
    std::optional<std::map<std::string, std::string>> bootBefore;
    if (bootDev) {
        bootBefore = BootFiles(bootDev->path());
        if (bootBefore)
            ShowBootFiles(bootDev->path(), *bootBefore);
    }

    // Told from the pace itself, so that the two cannot part.
    char speed[96];
    std::snprintf(speed, sizeof speed,
                  "the flash at %.1f times the appliance's speed; --fast: at the simulator's",
                  1 / std::strtod(kPace, nullptr));
    std::printf("\nRunning %s/updater (%s)\n", kPatch,
                o.fast ? "the flash at the simulator's speed" : speed);
    std::printf("  progress from %s; the updater's syslog, %s, with the time since the start:\n",
                kProgress, o.verbose ? "every line" : "its steps");
    std::fflush(stdout);
    // Log lines before this point are skipped by the live view and by Restored.
    const size_t syslogFrom = sandbox::Syslog().size();
    std::string argv0 = std::string(kPatch) + "/updater";
    // argv[0] names the updater in the patch directory, while the program actually run is the
    // sandbox's test build.
    std::string prog = sandbox::UpdaterPath();
    std::vector<char *> args = {argv0.data(), nullptr};
    std::vector<std::string> envText;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "QELT_SIM_PACE=", 14) != 0)
            envText.push_back(*e);
    // With --fast no pace is set, so the simulator runs at its own speed.
    if (!o.fast)
        envText.push_back(std::string("QELT_SIM_PACE=") + kPace);
    std::vector<char *> env;
    for (std::string &e : envText)
        env.push_back(e.data());
    env.push_back(nullptr);
    // Woken by every write into /tmp, so that a short phase is seen as well as a long one.
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // Without a watch, WaitForProgress falls back to 50 ms naps.
    if (watch >= 0 && inotify_add_watch(watch, "/tmp", IN_MODIFY | IN_CREATE) < 0) {
        close(watch);
        watch = -1;
    }
    // dd's records and other chatter of its commands stay out of the account.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/run/demo/updater.out",
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // stderr becomes a copy of the new stdout, so both go into updater.out.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid;
    const auto start = std::chrono::steady_clock::now();
    // posix_spawn returns the error number itself instead of setting errno.
    if (int err = posix_spawn(&pid, prog.c_str(), &actions, nullptr, args.data(), env.data())) {
        std::fprintf(stderr, "updater_demo: cannot start %s: %s\n", prog.c_str(),
                     std::strerror(err));
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);

    Screen screen;
    // Until its first record, the updater is in the analysis, at its start.
    std::optional<std::pair<char, int>> drawn = std::make_pair('A', 0);
    screen.Bar(BarText('A', 0));
    // An index into the whole log; lines before syslogFrom are never shown.
    size_t seen = syslogFrom;
    int wait = 0;
    for (bool ended = false;;) {
        // Whether it has ended is asked first, so that the last pass sees all it left.
        ended = ended || waitpid(pid, &wait, WNOHANG) == pid;
        // The record first: every line logged before it was written is then in the log read
        // next, and is shown before the bar moves on.
        std::optional<std::pair<char, int>> record = ReadRecord();
        std::vector<sandbox::SyslogLine> lines = sandbox::Syslog();
        // Each new line is shown once: in full with --verbose, otherwise only a wanted one and in
        // its plain form.
        for (; seen < lines.size(); ++seen) {
            std::string message = Trimmed(lines[seen].message);
            if (o.verbose)
                screen.Line(Seconds(start), message);
            else if (Wanted(message))
                screen.Line(Seconds(start), Plain(message));
        }
        // Redrawn only when phase or value changed; an unreadable record leaves the bar as it is.
        if (record && record != drawn) {
            screen.Bar(BarText(record->first, record->second));
            drawn = record;
        }
        if (ended)
            break;
        // Sleeps until /tmp changes or 50 ms pass, then looks again.
        WaitForProgress(watch);
    }
    if (watch >= 0)
        close(watch);
    const double took = Seconds(start);

    const bool exited = WIFEXITED(wait);
    // A killed updater counts as 128 plus the signal, e.g. 137 for SIGKILL, so its code is never 0
    // and the restore summary below is shown.
    const int code = exited ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
    // The phase of the last record drawn, so the exit code is read in the phase the updater ended
    // in.
    const char phase = drawn ? drawn->first : '?';
    std::printf("\nThe updater ended after %.1f s.\n", took);
    if (exited)
        std::printf("Exit code %d: %s.\n", code, CodeMeaning(code, phase).c_str());
    else
        std::printf("The updater was killed by signal %d.\n", WTERMSIG(wait));
    std::printf("Update log %s:\n%s", "/var/log/qeltupdate.log",
                sandbox::ReadFile("/var/log/qeltupdate.log").c_str());

    const std::vector<FisEntry> fisAfter = ReadFis();
    const std::string flashAfter = sim.Image();
    ShowFis("After", fisAfter);
    // The name after "b@ckup/mtd_" in a roll-back command: ".../b@ckup/mtd_zImage'" gives
    // "zImage".
    static const std::regex partition(R"(UPDTRollBack.*command=\[.*b@ckup/mtd_([^' ]+))");
    // The bracketed name in a "Restoring [...]" line of the boot restore module.
    static const std::regex bootFile(R"(^boot_restore_patch\.cpp:[0-9]+ Restoring \[(.*)\])");
    const std::vector<std::string> partitions = Restored(syslogFrom, partition);
    const std::vector<std::string> bootFiles = Restored(syslogFrom, bootFile);
    ShowFlashChanges(fisBefore, fisAfter, flashBefore, flashAfter, partitions);

    std::optional<std::vector<std::string>> bootChanged; // unset: not compared
    if (bootDev) {
        // A partition still mounted at /tmp/bootmnt is not mounted a second time to be read.
        if (Mounted("/tmp/bootmnt")) {
            std::printf("\n%s is still mounted at /tmp/bootmnt\n", bootDev->path().c_str());
        } else {
            std::optional<std::map<std::string, std::string>> bootAfter =
                BootFiles(bootDev->path());
            if (bootBefore && bootAfter)
                bootChanged = ShowBootChanges(bootDev->path(), *bootBefore, *bootAfter);
            else
                std::printf("\n%s cannot be mounted to read its files\n", bootDev->path().c_str());
            std::printf("%s is unmounted from /tmp/bootmnt.\n", bootDev->path().c_str());
        }
        // Reported only for the boot-device model.
        if (o.model == "bootdev")
            std::printf("The boot lock was %s.\n",
                        BootLockReleased() ? "released" : "NOT released");
    }

    // The whole image byte for byte, not only the FIS regions.
    const bool flashSame = flashAfter == flashBefore;
    if (o.model == "bootdev")
        std::printf("\nThe flash is %s: this model keeps its boot files on the boot-device "
                    "partition.\n",
                    flashSame ? "untouched" : "CHANGED");
    // The restore summary is printed only for a failed run.
    if (code != 0) {
        std::printf("\n");
        if (!bootFiles.empty())
            std::printf("The restore put back the boot files %s from their backups in "
                        "/volume1/qeltb@ckup.\n",
                        Joined(bootFiles).c_str());
        if (!partitions.empty())
            std::printf("The roll-back restored the flash partitions %s from their backups.\n",
                        Joined(partitions).c_str());
        if (bootFiles.empty() && partitions.empty())
            std::printf("Nothing was restored from a backup.\n");
        std::printf("The flash is %s.\n",
                    flashSame ? "byte for byte as before the update" : "NOT as before the update");
        // No compare result means the mount failed or the device was still mounted; an empty
        // result means every file is as before.
        if (bootDev && !bootChanged)
            std::printf("The boot files cannot be compared with those before the update.\n");
        else if (bootDev && bootChanged->empty())
            std::printf("The boot files are byte for byte as before the update.\n");
        else if (bootDev)
            std::printf("The boot files are not all as before the update: %s.\n",
                        Joined(*bootChanged).c_str());
    }
    // The demo's own exit status depends only on these violations, so a --fault run ends with 0
    // when the simulator saw none.
    std::vector<std::string> violations = sim.Violations();
    std::printf("Flash rule violations: %zu\n", violations.size());
    for (const std::string &v : violations)
        std::printf("  %s\n", v.c_str());
    // Printed only when the updater left the staged archive.
    if (fs::exists("/volume1/QeltUpgrade.tar"))
        std::printf("Staged: /volume1/QeltUpgrade.tar (%ju bytes) and its checksum.qelt\n",
                    static_cast<uintmax_t>(fs::file_size("/volume1/QeltUpgrade.tar")));
    return violations.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // Parse sets it to 0 after --help and to 2 after a bad argument.
    int status = 0;
    std::optional<Options> parsed = Parse(argc, argv, status);
    if (!parsed)
        return status;
    // Checked after parsing, so --help works outside the sandbox too.
    if (!sandbox::Inside()) {
        std::fprintf(stderr, "updater_demo: run it inside the appliance sandbox (scripts/demo)\n");
        return 2;
    }
    try {
        return Demo(*parsed);
    } catch (const std::exception &e) {
        // The output so far is flushed first, so the error appears after it.
        std::fflush(stdout);
        std::fprintf(stderr, "updater_demo: %s\n", e.what());
        return 1;
    }
}
