// The flash patch of a 16 MiB layout on the platform simulator, compared with dd writing the
// same images into the same partition files and cmp reading them back. Prints the ratio of wall
// times (patch / tools), also without the time spent inside the simulator (its device requests
// and, around each write of the patch, the work of programming it into the flash), which the
// tools do not cause.
//
// Usage (inside the appliance sandbox, which gives the progress file its private /tmp):
//        flash_patch_bench [--rounds N]
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "nor16_layout.hpp"
#include "qeltsim.hpp"
#include "sandbox_layout.hpp"
#include "updater.h"

namespace {

constexpr uint32_t kEb = bench::kNor16EraseBlock;
constexpr uint32_t kFlash = bench::kNor16Size;
const std::vector<qeltsim::FlashPartition> &kLayout = bench::kNor16Layout;
constexpr size_t kZImage = 0x380000; // 3.5 MiB
constexpr size_t kRdBin = 0x900000;  // 9 MiB

[[noreturn]] void Die(const std::string &what)
{
    std::fprintf(stderr, "flash_patch_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::string Data(size_t size, uint64_t seed)
{
    std::string bytes(size, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        bytes[i] = char(x);
    }
    return bytes;
}

void WriteData(const std::string &path, size_t size, uint64_t seed)
{
    std::string bytes = Data(size, seed);
    FILE *f = std::fopen(path.c_str(), "we");
    if (!f || std::fwrite(bytes.data(), 1, size, f) != size || std::fclose(f) != 0)
        Die("cannot write " + path);
}

// Time spent in the simulator: the program is linked with --wrap=QELTPlatformIoctl, so every
// request of the MTD operations passes here, and with --wrap=write, so every write goes through
// the simulator's write path, whose own part (the write itself left out) is counted too.
double gSeamSeconds = 0;
double gPlainWriteSeconds = 0;

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Bench {
    std::string work, devDir;
    std::vector<std::string> devs;
    qeltsim::Sim sim;
    std::vector<fis_image_desc> fis;
    // What zImage and rd.gz hold before the patch: images of half their partitions, as the
    // directory says.
    std::string oldZImage = Data(kLayout[1].size / 2, 3), oldRd = Data(kLayout[2].size / 2, 4);

    explicit Bench(const std::string &dir)
        : work(dir), devDir(dir + "/dev"), sim(dir + "/sim.state")
    {
        for (size_t k = 0; k < kLayout.size(); ++k)
            devs.push_back(devDir + "/mtd" + std::to_string(k));
    }

    // A flash with the old images, described by its directory, with the run's tables pointing
    // at it.
    void Reset()
    {
        sim.SetupNor(devDir, kFlash, kEb, kLayout);
        sim.WriteRaw(kLayout[1].start, oldZImage);
        sim.WriteRaw(kLayout[2].start, oldRd);
        std::vector<qeltsim::FisRecord> records;
        for (const qeltsim::FlashPartition &p : kLayout)
            records.push_back({p.name, p.start, p.size, p.size / 2});
        sim.WriteFisDirectory(5, records);
        for (size_t k = 0; k < kLayout.size(); ++k)
            grgPartitionDevice[k] = {grgFlashPartitionDevice[k].szPart, devs[k].c_str()};
        grgPartitionDevice[kLayout.size()] = {nullptr, nullptr};
        gszDevMtdPartition = devs[5].c_str();
        std::snprintf(gszUpdaterDir, sizeof gszUpdaterDir, "%s", work.c_str());
        for (int i = 0; i < UPDT_FLASH_PATCH_INFO_COUNT; ++i)
            grgPatchInfo[i] = grgFlashPatchInfo[i];
        gnPatchInfo = UPDT_FLASH_PATCH_INFO_COUNT;
        gllProgressTotal = gllProgressDone = gllEraseProgress = 0;
        fis.assign(6, fis_image_desc{});
        int end = 0;
        if (QELTMTDGetPartitionInfo(devs[5].c_str(), fis.data(), int(6 * sizeof(fis_image_desc)),
                                    &end) != 6)
            Die("cannot read the FIS directory");
        if (UPDTInitPatchInfo(fis.data(), 6) != 0)
            Die("the plan failed");
    }

    // The patch's wall time, and in *pSeam the part of it spent in the simulator.
    double Patch(double *pSeam)
    {
        Reset();
        gSeamSeconds = 0;
        double t0 = Now();
        int result = UPDTDoPatch(fis.data(), 6);
        double t = Now() - t0;
        *pSeam = gSeamSeconds;
        if (result != 0 || !sim.Violations().empty())
            Die("the patch failed");
        return t;
    }

    double Tools()
    {
        std::string cmd;
        struct Part {
            const char *image;
            size_t k;
            size_t size;
        };
        for (const Part &part : {Part{"zImage", 1, kZImage}, Part{"rd.bin", 2, kRdBin}}) {
            std::string src = work + "/" + part.image, dev = devs[part.k];
            cmd += "dd if='" + src + "' of='" + dev + "' bs=16384 conv=notrunc status=none && ";
            cmd += "cmp -n " + std::to_string(part.size) + " '" + src + "' '" + dev + "' && ";
        }
        cmd += "true";
        double t0 = Now();
        if (std::system(cmd.c_str()) != 0)
            Die("the tools failed");
        return Now() - t0;
    }
};

} // namespace

extern "C" int __real_QELTPlatformIoctl(int fd, const char *szDev, unsigned long ulRequest,
                                        void *pArg);
extern "C" int __wrap_QELTPlatformIoctl(int fd, const char *szDev, unsigned long ulRequest,
                                        void *pArg)
{
    double t0 = Now();
    int result = __real_QELTPlatformIoctl(fd, szDev, ulRequest, pArg);
    gSeamSeconds += Now() - t0;
    return result;
}

extern "C" ssize_t __real_write(int fd, const void *buf, size_t n);

namespace {

ssize_t TimedPlainWrite(int fd, const void *buf, size_t n)
{
    double t0 = Now();
    ssize_t written = __real_write(fd, buf, n);
    gPlainWriteSeconds += Now() - t0;
    return written;
}

} // namespace

extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t n)
{
    double plainBefore = gPlainWriteSeconds;
    double t0 = Now();
    ssize_t written = qeltsim::ProgramWrite(fd, buf, n, TimedPlainWrite);
    gSeamSeconds += Now() - t0 - (gPlainWriteSeconds - plainBefore);
    return written;
}

int main(int argc, char **argv)
{
    int rounds = 21;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else
            return std::fprintf(stderr, "usage: flash_patch_bench [--rounds N]\n"), 2;
    }
    if (access(sandbox::layout::kMarker, F_OK) != 0) {
        std::fprintf(stderr, "flash_patch_bench: run it inside the appliance sandbox\n");
        return 2;
    }
    char tmpl[] = "/tmp/flashbench.XXXXXX";
    if (!mkdtemp(tmpl))
        Die("mkdtemp");
    const std::string work = tmpl;
    WriteData(work + "/zImage", kZImage, 1);
    WriteData(work + "/rd.bin", kRdBin, 2);
    if (chdir(work.c_str()) != 0)
        Die("chdir");

    Bench bench(work);
    double seam = 0;
    bench.Patch(&seam); // untimed warm-up of both sides
    bench.Tools();
    std::vector<double> patch, tools, own;
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            patch.push_back(bench.Patch(&seam));
            tools.push_back(bench.Tools());
        } else {
            tools.push_back(bench.Tools());
            patch.push_back(bench.Patch(&seam));
        }
        own.push_back(patch.back() - seam);
    }
    double p = Median(patch), t = Median(tools), q = Median(own);
    std::printf("flash patch of %zu + %zu bytes on a %u MiB flash, %d rounds (medians)\n", kZImage,
                kRdBin, kFlash >> 20, rounds);
    std::printf("patch (plan excluded)          %8.3f s\n", p);
    std::printf("dd + cmp of the same bytes     %8.3f s\n", t);
    std::printf("ratio patch / tools            %8.3f\n", p / t);
    std::printf("patch outside the simulator    %8.3f s\n", q);
    std::printf("ratio of that / tools          %8.3f\n", q / t);
    std::system(("rm -rf '" + work + "'").c_str());
    return 0;
}
