// Verifying a directory against its checksum list, compared with running the same cksum
// command on the same files from one shell loop. Prints the ratio of the median wall times
// (verify / loop) with the rounds' spread, and the verifier's peak memory, for a large and a
// small data set.
//
// Usage: checksum_bench [--rounds N] [--dir DIR] [--shell-stand-in]
//        checksum_bench --verify DIR        (internal: one verification, prints its figures)
// Needs the command "/usr/bin/cksum -o 3" and a writable /tmp, as the verification does. In the
// appliance sandbox both sides run the compiled stand-in cksum_stand_in there instead of the
// sandbox's shell one (kept with --shell-stand-in).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "qlibc.h"
#include "sandbox_layout.hpp"

extern char **environ;

namespace {

constexpr int kFiles = 200;
constexpr double kSmallest = 1024;       // bytes
constexpr double kLargestDoublings = 15; // 1 KiB * 2^15 = 32 MiB
constexpr double kSkew = 1.25;           // brings the total near 512 MiB
constexpr const char kCommand[] = "/usr/bin/cksum";

[[noreturn]] void Die(const std::string &what)
{
    std::fprintf(stderr, "checksum_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string FileName(int i)
{
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    return name;
}

// Pseudo-random contents, so neither cksum nor the page cache sees anything special.
void WriteData(const std::string &path, size_t size, uint64_t seed)
{
    FILE *f = std::fopen(path.c_str(), "we");
    if (!f)
        Die("create " + path);
    std::vector<uint64_t> block(1 << 16);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    while (size > 0) {
        for (uint64_t &w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        size_t n = std::min(size, block.size() * sizeof(uint64_t));
        if (std::fwrite(block.data(), 1, n, f) != n)
            Die("write " + path);
        size -= n;
    }
    if (std::fclose(f) != 0)
        Die("close " + path);
}

// Writes the list as the system's writer does: the command's first line without its line
// feed, then the offset code and the spot sum of a random window.
void WriteList(const std::string &dir, int files)
{
    const std::string list = dir + "/checksum.qelt";
    FILE *out = std::fopen(list.c_str(), "we");
    if (!out)
        Die("create " + list);
    for (int i = 0; i < files; ++i) {
        const std::string path = dir + "/" + FileName(i);
        FILE *in = QLIBCProcPopen(kCommand, "r", "-o", "3", path.c_str(), nullptr);
        if (!in)
            Die("start " + std::string(kCommand));
        char line[512] = "";
        bool got = std::fgets(line, sizeof line, in) != nullptr;
        if (QLIBCProcPclose(in) != 0 || !got)
            Die(std::string(kCommand) + " -o 3 " + path);
        // The list names the file relative to its directory.
        char crc[16], size[16];
        if (std::sscanf(line, "%15s %15s", crc, size) != 2)
            Die("unexpected output of " + std::string(kCommand));
        int offset = -1, sum = 0, bytes = 0;
        if (QLIBCChecksumSampleGet(path.c_str(), &offset, &sum, &bytes) != 0)
            Die("spot sum of " + path);
        std::fprintf(out, "%s %s %s %d %d\n", crc, size, FileName(i).c_str(), offset + bytes, sum);
    }
    if (std::fclose(out) != 0)
        Die("close " + list);
}

struct DataSet {
    std::string dir;
    int files = 0;
    uint64_t bytes = 0;
};

DataSet MakeDataSet(const std::string &dir, bool large)
{
    DataSet set{dir, kFiles, 0};
    std::filesystem::create_directory(dir);
    for (int i = 0; i < kFiles; ++i) {
        double t = static_cast<double>(i) / (kFiles - 1);
        size_t size =
            large
                ? static_cast<size_t>(kSmallest * std::exp2(kLargestDoublings * std::pow(t, kSkew)))
                : static_cast<size_t>(kSmallest);
        WriteData(dir + "/" + FileName(i), size, static_cast<uint64_t>(i) + 1);
        set.bytes += size;
    }
    WriteList(dir, kFiles);
    return set;
}

// Reads every file once so both contenders start with a warm page cache.
void Warm(const DataSet &set)
{
    std::vector<char> buf(1 << 20);
    for (int i = 0; i < set.files; ++i) {
        int fd = open((set.dir + "/" + FileName(i)).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            Die("open for warming");
        while (read(fd, buf.data(), buf.size()) > 0) {
        }
        close(fd);
    }
}

struct Run {
    double seconds = 0;
    std::string output;
};

// Spawns argv with its output on a pipe and times it from spawn to reaped exit.
Run Spawn(const std::vector<std::string> &args)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        Die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    Run run;
    double start = Now();
    pid_t pid;
    int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (err != 0) {
        errno = err;
        Die("spawn " + args[0]);
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        run.output.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.seconds = Now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "checksum_bench: %s failed (status 0x%x)\n", args[0].c_str(), status);
        std::exit(2);
    }
    return run;
}

std::string SelfPath()
{
    std::error_code ec;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec)
        Die("/proc/self/exe");
    return self;
}

Run RunTool(const DataSet &set)
{
    return Spawn({SelfPath(), "--verify", set.dir});
}

// The directory (from --dir or TMPDIR) reaches the shell as an argument, never as script text.
Run RunLoop(const DataSet &set)
{
    const std::string loop =
        std::string("for f in \"$1\"/f*; do ") + kCommand + " -o 3 -- \"$f\"; done >/dev/null";
    return Spawn({"/bin/sh", "-c", loop, "sh", set.dir});
}

// The verifier's own peak and its commands' peak, in KiB, as "--verify" prints them.
struct Peak {
    long self = 0;
    long children = 0;
};

Peak ParsePeak(const std::string &output)
{
    Peak p;
    if (std::sscanf(output.c_str(), "peak_kib %ld children_peak_kib %ld", &p.self, &p.children) !=
        2) {
        std::fprintf(stderr, "checksum_bench: unexpected verifier output: %s\n", output.c_str());
        std::exit(2);
    }
    return p;
}

int Verify(const char *dir)
{
    int rc = QLIBCChecksumVerifyDir(dir);
    if (rc != 0) {
        std::fprintf(stderr, "checksum_bench: verification of %s failed with 0x%04X\n", dir, rc);
        return 1;
    }
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    std::printf("peak_kib %ld children_peak_kib %ld\n", self.ru_maxrss, children.ru_maxrss);
    return 0;
}

// Inside the appliance sandbox, puts the compiled stand-in at the command's path for this process
// and the ones it starts, in a mount namespace of their own: nothing outside them sees it, and
// outside the sandbox nothing is mounted at all. Returns what runs as the command.
std::string UseCompiledStandIn(bool keepShell)
{
    if (access(sandbox::layout::kMarker, F_OK) != 0)
        return std::string(kCommand) + " as installed (not in the appliance sandbox)";
    if (keepShell)
        return "the sandbox's shell stand-in";
    if (unshare(CLONE_NEWNS) != 0)
        Die("unshare the mount namespace");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        Die("make the mounts private");
    if (mount(CHECKSUM_BENCH_STAND_IN, kCommand, nullptr, MS_BIND, nullptr) != 0)
        Die(std::string("bind ") + CHECKSUM_BENCH_STAND_IN + " over " + kCommand);
    struct stat standIn, command;
    if (stat(CHECKSUM_BENCH_STAND_IN, &standIn) != 0 || stat(kCommand, &command) != 0 ||
        standIn.st_dev != command.st_dev || standIn.st_ino != command.st_ino) {
        std::fprintf(stderr, "checksum_bench: %s is not the stand-in after the bind\n", kCommand);
        std::exit(2);
    }
    // The CRC line of nothing, as cksum prints it: the stand-in answers as the shell one does.
    const std::string empty = Spawn({kCommand, "-o", "3", "/dev/null"}).output;
    if (empty != "4294967295 0 /dev/null\n") {
        std::fprintf(stderr, "checksum_bench: the stand-in printed \"%s\"\n", empty.c_str());
        std::exit(2);
    }
    return std::string("the compiled stand-in ") + CHECKSUM_BENCH_STAND_IN;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Series {
    std::vector<double> ratios, tool, loop;
};

std::string Spread(const std::vector<double> &v, const char *format)
{
    char text[64];
    std::snprintf(text, sizeof text, format, *std::min_element(v.begin(), v.end()),
                  *std::max_element(v.begin(), v.end()));
    return text;
}

// The figure the goal is about: the median verify time over the median loop time, both from
// this run and the same files; the spread of the rounds stands beside it.
void Report(const char *title, const Series &s)
{
    double tool = Median(s.tool), loop = Median(s.loop);
    std::printf("%s: ratio of the medians %.3f (rounds' ratios %s)\n", title, tool / loop,
                Spread(s.ratios, "%.3f to %.3f").c_str());
    std::printf("  median verify %.3f s (%s), median cksum loop %.3f s (%s)\n", tool,
                Spread(s.tool, "%.3f to %.3f s").c_str(), loop,
                Spread(s.loop, "%.3f to %.3f s").c_str());
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 31;
    bool keepShell = false;
    std::string base;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--verify" && i + 1 < argc)
            return Verify(argv[i + 1]);
        if (arg == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--dir" && i + 1 < argc)
            base = argv[++i];
        else if (arg == "--shell-stand-in")
            keepShell = true;
        else {
            std::fprintf(stderr,
                         "usage: checksum_bench [--rounds N] [--dir DIR] [--shell-stand-in]\n");
            return 2;
        }
    }
    if (base.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/checksum-bench.XXXXXX";
        if (!mkdtemp(tmpl.data()))
            Die("mkdtemp");
        base = tmpl;
    }

    const std::string command = UseCompiledStandIn(keepShell);
    std::printf("%s -o 3 is %s\n", kCommand, command.c_str());
    std::printf("making data sets in %s\n", base.c_str());
    std::fflush(stdout);
    DataSet large = MakeDataSet(base + "/large", true);
    DataSet small = MakeDataSet(base + "/small", false);
    Warm(large);
    Warm(small);
    // One untimed run of each settles caches and checks that the list verifies.
    Peak largePeak = ParsePeak(RunTool(large).output);
    Peak smallPeak = ParsePeak(RunTool(small).output);
    RunLoop(large);

    Series largeRuns, smallRuns;
    for (int r = 0; r < rounds; ++r) {
        for (auto [set, series] : {std::pair{&large, &largeRuns}, std::pair{&small, &smallRuns}}) {
            // Alternating the order evens out drift of a shared, noisy machine.
            double tool, loop;
            if (r % 2 == 0) {
                tool = RunTool(*set).seconds;
                loop = RunLoop(*set).seconds;
            } else {
                loop = RunLoop(*set).seconds;
                tool = RunTool(*set).seconds;
            }
            series->tool.push_back(tool);
            series->loop.push_back(loop);
            series->ratios.push_back(tool / loop);
        }
        std::printf("round %d: verify %.3f s, cksum loop %.3f s, ratio %.3f; "
                    "1 KiB files: ratio %.3f\n",
                    r + 1, largeRuns.tool.back(), largeRuns.loop.back(), largeRuns.ratios.back(),
                    smallRuns.ratios.back());
        std::fflush(stdout);
    }
    std::printf("\nfiles: %d, %.1f MiB (1 KiB to %.0f MiB), page cache warm, %d rounds; %s\n",
                large.files, large.bytes / 1048576.0,
                kSmallest * std::exp2(kLargestDoublings) / 1048576.0, rounds,
                (std::string(kCommand) + " -o 3: " + command).c_str());
    Report("verify / cksum loop", largeRuns);
    std::printf("  goal: at most 1.15\n");
    Report("200 files of 1 KiB (per-file cost only)", smallRuns);
    std::printf("verifier peak RSS: %ld KiB on %.1f MiB, %ld KiB on %.1f MiB "
                "(cksum peak %ld KiB / %ld KiB)\n",
                largePeak.self, large.bytes / 1048576.0, smallPeak.self, small.bytes / 1048576.0,
                largePeak.children, smallPeak.children);

    std::error_code ec;
    std::filesystem::remove_all(large.dir, ec);
    std::filesystem::remove_all(small.dir, ec);
    rmdir(base.c_str());
    return 0;
}
