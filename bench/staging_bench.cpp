// Staging a 256 MiB upgrade archive (decompressed by the updater's child while the parent
// reports progress) compared with a plain `xz -dc` of the same archive to a file. Prints the
// ratio of wall times (staging / xz) and the staging process's peak memory.
//
// Usage: staging_bench [--rounds N] [--mib M]
//        staging_bench --stage PATCHDIR VOLUME   (internal: one staging, prints its figures)
// Needs a private /tmp (the progress file) and xz: run it in the appliance sandbox.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "updater.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void Die(const std::string &what)
{
    std::fprintf(stderr, "staging_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Runs a shell command to its end; its wall time, or dies when it fails.
double TimeShell(const std::string &cmd)
{
    double t0 = Now();
    int status = std::system(cmd.c_str());
    if (status != 0)
        Die("command failed: " + cmd);
    return Now() - t0;
}

// One staging in a process of its own, so its peak memory is its own: "<seconds> <KiB>".
int StageOnce(const char *szPatch, const char *szVolume)
{
    std::snprintf(gszUpdaterDir, sizeof gszUpdaterDir, "%s", szPatch);
    std::snprintf(gszVolume, sizeof gszVolume, "%s", szVolume);
    if (chdir(szPatch) != 0)
        Die("chdir");
    PATCH_VERSION_INFO patch = {};
    double t0 = Now();
    int ret = StageUpgradeArchives(&patch, 1);
    double t = Now() - t0;
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    std::printf("%.6f %ld\n", t, ru.ru_maxrss);
    return ret;
}

struct Staged {
    double seconds;
    long maxrssKiB;
};

Staged TimeStaging(const char *self, const std::string &patch, const std::string &volume)
{
    fs::remove(volume + "/QeltUpgrade.tar");
    std::string cmd = std::string("'") + self + "' --stage '" + patch + "' '" + volume + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        Die("popen");
    Staged s = {};
    if (std::fscanf(p, "%lf %ld", &s.seconds, &s.maxrssKiB) != 2)
        Die("no figures from the staging process");
    if (pclose(p) != 0)
        Die("staging failed");
    return s;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--stage") == 0)
        return StageOnce(argv[2], argv[3]);
    int rounds = 5, mib = 256;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--mib") == 0)
            mib = std::atoi(argv[i + 1]);
    }
    const std::string root = "/run/staging-bench";
    const std::string patch = root + "/patch", volume = root + "/volume";
    fs::create_directories(patch);
    fs::create_directories(volume);
    // Text-like data that xz compresses as it would a system archive.
    std::printf("making a %d MiB archive...\n", mib);
    TimeShell("head -c " + std::to_string(mib) + "M /dev/urandom | base64 -w 100 | head -c " +
              std::to_string(mib) + "M | xz -1 -T4 > " + patch + "/hda1.tgz");
    TimeShell("cat " + patch + "/hda1.tgz > /dev/null");

    std::vector<double> staging, plain, ratios;
    long peak = 0;
    (void)TimeStaging(argv[0], patch, volume); // untimed warm-up of each side
    TimeShell("xz -dc " + patch + "/hda1.tgz > " + volume + "/plain.tar");
    for (int r = 0; r < rounds; ++r) {
        double tStage, tPlain;
        auto stage = [&] {
            Staged s = TimeStaging(argv[0], patch, volume);
            peak = std::max(peak, s.maxrssKiB);
            return s.seconds;
        };
        auto xz = [&] {
            return TimeShell("xz -dc " + patch + "/hda1.tgz > " + volume + "/plain.tar");
        };
        if (r % 2 == 0) {
            tStage = stage();
            tPlain = xz();
        } else {
            tPlain = xz();
            tStage = stage();
        }
        staging.push_back(tStage);
        plain.push_back(tPlain);
        ratios.push_back(tStage / tPlain);
    }
    double ratio = Median(staging) / Median(plain);
    std::printf("staging %d MiB: median %.3f s; xz -dc to a file: median %.3f s\n", mib,
                Median(staging), Median(plain));
    std::printf("ratio of the medians %.3f (rounds %.3f-%.3f), goal at most 1.05\n", ratio,
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
    std::printf("peak RSS of the staging process: %ld KiB, goal at most 8192 KiB\n", peak);
    fs::remove_all(root);
    return 0;
}
