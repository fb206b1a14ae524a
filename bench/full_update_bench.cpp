// A whole full update of a flash-model appliance (16 MiB of NOR flash, a 64 MiB upgrade archive)
// by updater_sim, the updater's test build on the platform simulator, compared with a shell
// script that does the same file I/O with the plain tools. Prints the ratio of wall times
// (updater / script), where the updater's time goes (simulator requests, sleeps and waits, from
// an instrumented twin of updater_sim), and the fixed sleeps apart.
//
// Usage (inside the appliance sandbox): full_update_bench [--rounds N]
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "checksum_list_fixture.hpp"
#include "nor16_layout.hpp"
#include "qeltsim.hpp"
#include "sandbox.hpp"

extern char **environ;

namespace {

namespace fs = std::filesystem;

// The patch directory: RunUpdater starts the updater under this path, the script changes into it,
// and Build and Reset fill it.
constexpr const char *kPatch = "/volume1/upd@te";
constexpr const char *kVolume = "/volume1";
// Working directory for the simulator state, the generated script, the logs of both sides, and the
// twin's times and trace files.
constexpr const char *kWork = "/run/full-update-bench";
// Written into both the system's qeltinfo.conf and the patch's VERSION, so the two carry the same
// unique value.
constexpr const char *kUnique = "qelt_armada_x31";
constexpr uint32_t kEb = bench::kNor16EraseBlock;
constexpr uint32_t kFlash = bench::kNor16Size;
// Decompressed size of the archive. CheckStaged requires QeltUpgrade.tar to be exactly 64 << 20 =
// 67108864 bytes, and VERSION's extractsize is written as 64 * 1024 = 65536.
constexpr long long kArchiveMiB = 64;
const std::vector<qeltsim::FlashPartition> &kLayout = bench::kNor16Layout;

// The new images the patch writes into mtd1..3, and the old ones the flash holds before.
struct Image {
    // file is both the name in the patch directory and the name passed to dd and cmp; k is the
    // index of its kLayout partition and of its /dev/mtd device.
    const char *file;
    size_t k;
    // size is the new image's length, which cmp -n and CheckFlash compare. oldSize is the length
    // written before each run and recorded as the partition's data length in the FIS directory.
    size_t size, oldSize;
};
const Image kImages[] = {
    {"zImage", 1, 0x380000, 0x200000}, // 3.5 MiB over 2 MiB
    {"rd.bin", 2, 0x900000, 0x600000}, // 9 MiB over 6 MiB
    {"vendor", 3, 0x14000, 0x10000},
};
// Length of the random RedBoot bytes placed in partition 0 and in the patch.
constexpr size_t kRedBoot = 0x9000;

[[noreturn]] void Die(const std::string &what)
{
    // No errno text is appended, so callers put any cause into the message themselves.
    std::fprintf(stderr, "full_update_bench: %s\n", what.c_str());
    std::exit(2);
}

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // CLOCK_MONOTONIC keeps wall-clock adjustments during a round out of the measured durations.
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // Takes the element at size / 2 of the sorted copy. For an odd count that is the true middle
    // (5 rounds give index 2); for an even count it is the upper of the two middle values (4 give
    // index 2). v must not be empty, and main ensures at least one round.
    return v[v.size() / 2];
}

struct Spread {
    double lo, hi;
};
Spread MinMax(const std::vector<double> &v)
{
    // Needs a non-empty vector, as Median does.
    return {*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

// Runs argv to its end with stdout and stderr into `log`; its exit status, or dies.
int Spawn(const std::vector<std::string> &argv, const std::string &program, const std::string &log,
          const std::vector<std::string> &extraEnv = {})
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // extraEnv is copied so that data() yields writable pointers that stay valid until posix_spawn
    // returns. Its entries follow the inherited ones.
    std::vector<std::string> envText(extraEnv);
    std::vector<char *> env;
    for (char **e = environ; *e; ++e)
        env.push_back(*e);
    for (std::string &e : envText)
        env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout is opened on the log, truncating it, and stderr is then duplicated from
    // it. Both streams land in one file per side, replaced on each run.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid;
    int err = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error code instead of setting errno, so the message uses
    // strerror(err).
    if (err != 0)
        Die("cannot start " + program + ": " + std::strerror(err));
    int status = 0;
    // Retries when a signal interrupts the wait; any other failure ends the benchmark.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            Die("waitpid failed");
    // A child killed by a signal reports 128 plus the signal number, as shells do, so callers
    // treat it like any other non-zero exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The script: the file operations the updater's road makes on this appliance, in its order,
// each with the plain tool. The image sizes are those of this run.
std::string PlainScript()
{
    // set -e stops the script at the first failing command, and RunScript then reports the
    // non-zero exit.
    std::string s = R"(set -e
P='/volume1/upd@te'
V=/volume1
cd "$P"
# the boot loader's comparison: the CRC of the partition and of the image
/usr/bin/cksum -o 3 /dev/mtd0 > /dev/null
/usr/bin/cksum -o 3 RedBoot.msys > /dev/null
# the flash backups
rm -rf "$P/b@ckup"
mkdir -p "$P/b@ckup"
)";
    // One dd per kLayout partition, reading /dev/mtdN whole into b@ckup/mtd_<name>.
    for (size_t k = 0; k < kLayout.size(); ++k)
        s += "dd if=/dev/mtd" + std::to_string(k) + " of=\"$P/b@ckup/mtd_" + kLayout[k].name +
             "\" bs=16384 status=none\n";
    s += "sync -f \"$P/b@ckup\"\n";
    s += "# the images written and read back\n";
    // conv=notrunc writes each image over the start of its device without truncating it. cmp -n
    // limits the comparison to the image's length, because the partition is larger.
    for (const Image &im : kImages) {
        std::string dev = "/dev/mtd" + std::to_string(im.k);
        s +=
            std::string("dd if=") + im.file + " of=" + dev + " bs=16384 conv=notrunc status=none\n";
        s += "cmp -n " + std::to_string(im.size) + " " + im.file + " " + dev + "\n";
    }
    // checksum.qelt.recover collects the list lines that match each copied file, ignoring case,
    // and becomes the copy's checksum.qelt.
    s += R"(# the System Migration copy onto the root partition
mkdir -p /tmpRoot
mount /dev/sda1 /tmpRoot
rm -rf /tmpRoot/.qelt/patch
mkdir -p /tmpRoot/.qelt/patch
rm -f /tmp/checksum.qelt.recover
for f in vendor rd.bin zImage VERSION; do
    cp -f "$f" /tmpRoot/.qelt/patch
    grep -i -e "$f" checksum.qelt >> /tmp/checksum.qelt.recover
done
cp -af /tmp/checksum.qelt.recover /tmpRoot/.qelt/patch/checksum.qelt
sync -f /tmpRoot/.qelt/patch
umount -R /tmpRoot
# the staging
xz -dc hda1.tgz > "$V/QeltUpgrade.tar"
(cd "$V" && /usr/bin/cksum -o 3 QeltUpgrade.tar > checksum.qelt)
mv -f packages "$V/QeltUpgradePackages"
mv -f indexdb.txz "$V/QeltUpgradeIndexdb.txz"
mv -f qelthdpack_img.txz "$V/QeltUpgradeQelthdpackImg.txz"
sync -f "$V"
# the flash backups removed after success
rm -rf "$P/b@ckup"
)";
    return s;
}

struct Appliance {
    // Its state file lives under kWork, and Reset rebuilds the flash through it before every run.
    qeltsim::Sim sim{std::string(kWork) + "/sim.state"};
    sandbox::ChecksumListFixture list{kPatch};
    // Kept for the whole benchmark, so the sda1 device made in Build exists for every run of both
    // sides.
    std::unique_ptr<sandbox::BlockDevice> root;
    std::string redboot;
    // Parallel to kImages: entry i holds kImages[i]'s bytes. Reset writes the old bytes to the
    // flash; the new ones are added to the patch's list and checked by CheckFlash.
    std::vector<std::string> oldImages, newImages;

    // Made once: the system's files, the root partition, the patch with its archive.
    void Build()
    {
        sandbox::WriteFile("/etc.defaults/qeltinfo.conf",
                           std::string("unique=\"") + kUnique + "\"\n");
        sandbox::WriteFile("/etc.defaults/VERSION",
                           "majorversion=\"6\"\nminorversion=\"1\"\nbuildphase=\"3\"\n"
                           "productversion=\"6.1.0\"\nbuildnumber=\"8000\"\n");
        // Canned sfdisk output listing one partition, /dev/sda1.
        sandbox::SetSfdiskOutput(1, "/dev/sda1 2048 4982527 4980480 fd Linux raid autodetect\n");
        // Room for the System Migration copy of the images.
        root = std::make_unique<sandbox::BlockDevice>(
            "sda1", sandbox::MakeExt2Image({{"etc/keep", "old system"}}, 32768));

        redboot = list.RandomBytes(int(kRedBoot));
        fs::create_directories(kPatch);
        list.AddFile("VERSION",
                     std::string("unique=\"") + kUnique +
                         "\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
                         "productversion=\"6.2.0\"\nbuildnumber=\"8001\"\nextractsize=\"" +
                         std::to_string(kArchiveMiB * 1024) +
                         "\"\npackageextractsize=\"16\"\nindexdbextractsize=\"10\"\n"
                         "qelthdpackimgextractsize=\"20\"\n");
        for (const Image &im : kImages) {
            oldImages.push_back(list.RandomBytes(int(im.oldSize)));
            newImages.push_back(list.RandomBytes(int(im.size)));
            list.AddFile(im.file, newImages.back());
        }
        // The boot partition's list selects the ramdisk by the name "rd.gz".
        list.LineOf("rd.bin").sum += " rd.gz";
        list.WriteList(list.Body());
        sandbox::WriteFile(std::string(kPatch) + "/RedBoot.msys", redboot); // unchanged
        // Text-like data that xz compresses as it would a system archive.
        std::string mib = std::to_string(kArchiveMiB) + "M";
        // Random base64 text trimmed to exactly 64M, so decompressing it yields the size
        // CheckStaged demands. The trailing cat reads the finished archive once before any run.
        sandbox::RunResult xz =
            sandbox::RunProgram({"/bin/sh", "-c",
                                 "head -c " + mib + " /dev/urandom | base64 -w 100 | head -c " +
                                     mib + " | xz -1 -T4 > '" + kPatch + "/hda1.tgz' && cat '" +
                                     kPatch + "/hda1.tgz' > /dev/null"});
        if (xz.exitCode != 0)
            Die("cannot make the archive: " + xz.err);
    }

    // Before each side: the old flash, locked as it powers up, and the patch as it came.
    void Reset()
    {
        // Each run starts from a fresh NOR model in /dev. Every FIS record first claims its whole
        // partition as data; the partitions written below then get their real lengths.
        sim.SetupNor("/dev", kFlash, kEb, kLayout);
        std::vector<qeltsim::FisRecord> records;
        for (const qeltsim::FlashPartition &p : kLayout)
            records.push_back({p.name, p.start, p.size, p.size});
        sim.WriteRaw(kLayout[0].start, redboot);
        records[0].dataLength = uint32_t(kRedBoot);
        for (size_t i = 0; i < std::size(kImages); ++i) {
            sim.WriteRaw(kLayout[kImages[i].k].start, oldImages[i]);
            records[kImages[i].k].dataLength = uint32_t(kImages[i].oldSize);
        }
        // The FIS directory goes into partition 5.
        sim.WriteFisDirectory(5, records);
        // The whole flash, from 0 to kFlash, starts locked.
        sim.SetLocked(0, kFlash, true);

        // Removes whatever the previous run staged on the volume, so CheckStaged cannot pass on
        // old output.
        for (const char *staged :
             {"QeltUpgrade.tar", "QeltUpgrade.tar.gz", "checksum.qelt", "QeltUpgradePackages",
              "QeltUpgradeIndexdb.txz", "QeltUpgradeQelthdpackImg.txz"})
            fs::remove_all(std::string(kVolume) + "/" + staged);
        // The packages and both .txz files are rewritten because every run moves them out of the
        // patch directory.
        sandbox::WriteFile(std::string(kPatch) + "/packages/base.spk", "package");
        sandbox::WriteFile(std::string(kPatch) + "/indexdb.txz", "index");
        sandbox::WriteFile(std::string(kPatch) + "/qelthdpack_img.txz", "hdpack");
        fs::remove_all(std::string(kPatch) + "/b@ckup");
        fs::remove("/tmp/update.progress");
        fs::remove("/tmp/checksum.qelt.recover");
        fs::remove(std::string(kWork) + "/progress.trace");
        // Cleared last, so the log holds only the next run's requests, which RunUpdater counts.
        sim.ClearLog();
    }

    // What both sides must have left: the archive staged whole, the packages moved.
    void CheckStaged(const char *side)
    {
        std::error_code ec;
        uintmax_t size = fs::file_size(std::string(kVolume) + "/QeltUpgrade.tar", ec);
        // A missing file (ec set) fails here, as does any size other than kArchiveMiB MiB.
        if (ec || size != uintmax_t(kArchiveMiB) << 20)
            Die(std::string(side) + " did not stage the archive whole");
        if (!fs::exists(std::string(kVolume) + "/QeltUpgradePackages/base.spk") ||
            fs::exists(std::string(kPatch) + "/b@ckup"))
            Die(std::string(side) + " left the packages or the backups");
    }

    // The updater's run must have written every image and broken no flash rule.
    void CheckFlash(const char *side)
    {
        std::string image = sim.Image();
        for (size_t i = 0; i < std::size(kImages); ++i) {
            const Image &im = kImages[i];
            // compare returns 0 only when the partition's first im.size bytes equal the new image.
            if (image.compare(kLayout[im.k].start, im.size, newImages[i]) != 0)
                Die(std::string(side) + ": " + im.file + " is not on the flash");
        }
        // Only RunUpdater calls this; the script is checked by CheckStaged alone.
        if (!sim.Violations().empty())
            Die(std::string(side) + " broke a flash rule: " + sim.Violations().front());
    }
};

struct UpdaterRun {
    double seconds = 0;
    size_t requests = 0;
};

// One run of an updater program from fork to exit, as the user interface starts it.
UpdaterRun RunUpdater(Appliance &a, const std::string &program, const char *side,
                      const std::vector<std::string> &env = {})
{
    // Reset runs before the clock starts, so setup time is never counted.
    a.Reset();
    double t0 = Now();
    // argv[0] is the updater path in the patch directory, while program is the binary actually
    // executed.
    int code = Spawn({std::string(kPatch) + "/updater"}, program,
                     std::string(kWork) + "/updater.out", env);
    double t = Now() - t0;
    if (code != 0)
        Die(std::string(side) + " ended with " + std::to_string(code) + "; see " + kWork +
            "/updater.out and /var/log/qeltupdate.log");
    // Reset cleared the log, so its size is the number of requests made by this run alone.
    UpdaterRun run{t, a.sim.Log().size()};
    a.CheckStaged(side);
    a.CheckFlash(side);
    return run;
}

double RunScript(Appliance &a, const std::string &script)
{
    a.Reset();
    double t0 = Now();
    int code = Spawn({"sh", script}, "/bin/sh", std::string(kWork) + "/script.out");
    double t = Now() - t0;
    if (code != 0)
        Die("the script ended with " + std::to_string(code) + "; see " + kWork + "/script.out");
    a.CheckStaged("the script");
    return t;
}

// The twin's totals per kind: name -> {calls, seconds}.
std::map<std::string, std::pair<long, double>> ReadTimes(const std::string &path)
{
    std::map<std::string, std::pair<long, double>> out;
    std::ifstream in(path);
    std::string name;
    long calls;
    double seconds;
    // Reads whitespace-separated name, calls, seconds triples until one fails to parse. A name
    // seen twice keeps its last values.
    while (in >> name >> calls >> seconds)
        out[name] = {calls, seconds};
    // A missing or empty file has no simulator entry and stops the benchmark.
    if (out.count("simulator") == 0)
        Die("the timed twin reported nothing in " + path);
    return out;
}

size_t CountLines(const std::string &path)
{
    std::ifstream in(path);
    size_t n = 0;
    // Counts the lines of the progress trace; a missing file gives 0.
    for (std::string line; std::getline(in, line);)
        ++n;
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else
            return std::fprintf(stderr, "usage: full_update_bench [--rounds N]\n"), 2;
    }
    if (!sandbox::Inside()) {
        std::fprintf(stderr, "full_update_bench: run it inside the appliance sandbox\n");
        return 2;
    }
    fs::create_directories(kWork);
    // Every path used below is absolute; the children inherit / as their working directory.
    if (chdir("/") != 0)
        Die("chdir /");
    const std::string script = std::string(kWork) + "/plain.sh";
    sandbox::WriteFile(script, PlainScript());
    const std::string updaterSim = sandbox::UpdaterPath();
    const std::string twin = FULL_UPDATE_BENCH_TWIN;
    const std::string timesFile = std::string(kWork) + "/times";
    const std::string traceFile = std::string(kWork) + "/progress.trace";

    std::printf("making the appliance and a %lld MiB archive...\n", kArchiveMiB);
    std::fflush(stdout);
    Appliance a;
    a.Build();

    // One untimed run of each side first.
    (void)RunUpdater(a, updaterSim, "updater_sim");
    (void)RunScript(a, script);

    std::vector<double> updater, plain, ratios, twinWall, twinOutside, seam, polls;
    size_t requests = 0, records = 0;
    std::map<std::string, std::pair<long, double>> sleeps;
    for (int r = 0; r < rounds; ++r) {
        double tu, tp;
        // Alternating which side runs first each round spreads any drift of the machine evenly
        // over both.
        if (r % 2 == 0) {
            UpdaterRun u = RunUpdater(a, updaterSim, "updater_sim");
            tu = u.seconds;
            // Only the latest updater_sim run's request count is kept for the summary.
            requests = u.requests;
            tp = RunScript(a, script);
        } else {
            tp = RunScript(a, script);
            UpdaterRun u = RunUpdater(a, updaterSim, "updater_sim");
            tu = u.seconds;
            requests = u.requests;
        }
        updater.push_back(tu);
        plain.push_back(tp);
        ratios.push_back(tu / tp);

        // The twin, outside the ratio: where the updater's time goes.
        fs::remove(timesFile);
        // The times file was removed just before, so ReadTimes cannot pick up a previous round's
        // totals.
        UpdaterRun t = RunUpdater(
            a, twin, "updater_sim_timed",
            {"FULL_UPDATE_BENCH_TIMES=" + timesFile, "UPDATER_SIM_PROGRESS_TRACE=" + traceFile});
        auto times = ReadTimes(timesFile);
        twinWall.push_back(t.seconds);
        seam.push_back(times["simulator"].second);
        // The twin's time outside simulator requests; its median is set against the script's
        // median below.
        twinOutside.push_back(t.seconds - times["simulator"].second);
        // operator[] yields zero calls and seconds for a kind the twin did not report.
        polls.push_back(times["poll"].second);
        records = CountLines(traceFile);
        // Only the last round's totals remain for the sleeps section.
        sleeps = times;
        std::printf("round %d: updater_sim %.3f s, script %.3f s, ratio %.3f; twin %.3f s, "
                    "%.3f s of it in %ld simulator requests\n",
                    r + 1, tu, tp, tu / tp, t.seconds, times["simulator"].second,
                    times["simulator"].first);
        std::fflush(stdout);
    }

    // The reported ratio divides the two medians; the per-round ratios only supply its spread.
    const double u = Median(updater), p = Median(plain);
    const Spread su = MinMax(updater), sp = MinMax(plain), sr = MinMax(ratios);
    const double outside = Median(twinOutside);
    std::printf("\nfull update: %u MiB NOR flash (erase block %u KiB), images %zu + %zu + %zu "
                "bytes, %lld MiB archive; %d rounds, medians (lowest-highest)\n",
                kFlash >> 20, kEb >> 10, kImages[0].size, kImages[1].size, kImages[2].size,
                kArchiveMiB, rounds);
    std::printf("updater_sim, spawn to exit (remount pause 0)  %8.3f s (%.3f-%.3f)\n", u, su.lo,
                su.hi);
    std::printf("script with the plain tools                   %8.3f s (%.3f-%.3f)\n", p, sp.lo,
                sp.hi);
    std::printf("ratio of the medians                          %8.3f (rounds %.3f-%.3f), goal "
                "at most 1.5\n",
                u / p, sr.lo, sr.hi);
    std::printf("\nwhere the updater's time goes (updater_sim_timed, the same program with "
                "clocks):\n");
    std::printf("  wall time                                   %8.3f s\n", Median(twinWall));
    std::printf("  in %4zu simulator requests                  %8.3f s\n", requests, Median(seam));
    std::printf("  outside them                                %8.3f s, ratio to the script "
                "%.3f\n",
                outside, outside / p);
    std::printf("  waiting for the decompressing child (poll)  %8.3f s\n", Median(polls));

    // The fixed pauses of the road: what ran here, and what the appliance would spend.
    const auto &sl = sleeps["sleep"], &us = sleeps["usleep"], &ns = sleeps["nanosleep"],
               &po = sleeps["poll"];
    // Each kind absent from the last twin's totals was inserted by operator[] above and prints as
    // 0 calls, 0 s.
    std::printf("\nfixed sleeps on the road (last twin run: calls, seconds):\n");
    std::printf("  boot remount pause sleep()                  %ld calls %.3f s (flash model: "
                "none; boot-device model on the appliance: 5 s per install)\n",
                sl.first, sl.second);
    std::printf("  progress-lock pauses usleep(337)            %ld calls %.3f s (only while a "
                "reader holds the lock: at most 20 x 337 us for each of the %zu records)\n",
                us.first, us.second, records);
    std::printf("  staging's wait for its child, poll(1 s)     %ld calls %.3f s (returns when "
                "xz ends; a plain sleep(1) loop would add up to 1 s)\n",
                po.first, po.second);
    std::printf("  other naps nanosleep()                      %ld calls %.3f s\n", ns.first,
                ns.second);
    std::printf("  fixed sleeps in all                         %.3f s; on the appliance this "
                "road adds none either (no reader holding the lock)\n",
                sl.second + us.second + ns.second);
    // Only the staged 64 MiB archive is removed; kWork, its logs and the patch directory stay in
    // place.
    fs::remove_all(std::string(kVolume) + "/QeltUpgrade.tar");
    return 0;
}
