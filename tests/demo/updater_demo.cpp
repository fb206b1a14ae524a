// A full update of a sample appliance, for people to watch: run inside the appliance sandbox
// (scripts/demo does), it builds the appliance on the simulated flash, shows the flash layout
// and FIS directory, runs the updater's test build with a live progress bar read from
// /tmp/update.progress, and shows the layout again.
//
// Usage: updater_demo [--model flash|emmc|bootdev] [--fault]
//   --fault  the flash refuses the second FIS entry update, so the update rolls back.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "qelt.h"
#include "qeltsim.hpp"
#include "sandbox.hpp"
#include "testkit.hpp"

extern char **environ;

namespace {

namespace fs = std::filesystem;
constexpr const char *kPatch = "/volume1/upd@te";
constexpr const char *kUnique = "qelt_armada_x31";

// A checksum line as the system's list writer makes it: cksum's CRC line, then the offset code
// and byte sum of the file's first window.
std::string ListLine(const std::string &name, const std::string &contents)
{
    sandbox::RunResult r =
        sandbox::RunProgram({"/usr/bin/cksum", "-o", "3", name}, {.cwd = kPatch});
    std::string line = r.out.substr(0, r.out.find('\n'));
    int sum = 0;
    for (size_t i = 0; i < std::min<size_t>(4, contents.size()); ++i)
        sum += static_cast<unsigned char>(contents[i]);
    return line + " " + std::to_string(contents.size()) + " " + std::to_string(sum);
}

void ShowFlash(const char *title)
{
    std::vector<fis_image_desc> fis(16);
    int end = static_cast<int>(fis.size() * sizeof(fis_image_desc));
    int n = QELTMTDGetPartitionInfo("/dev/mtd5", fis.data(), end, &end);
    std::printf("\n%s: FIS directory of /dev/mtd5\n", title);
    std::printf("  %-16s %-10s %-10s %-10s\n", "name", "flash_base", "size", "data_len");
    for (int i = 0; i < n; ++i)
        std::printf("  %-16.16s 0x%08X 0x%08X 0x%08X\n", fis[i].name, fis[i].flash_base,
                    fis[i].size, fis[i].data_length);
}

void Bar(const std::string &record)
{
    char phase = record.empty() ? '?' : record[0];
    int value = record.size() > 2 ? std::atoi(record.c_str() + 2) : 0;
    int shown = value < 0 ? 0 : value > 100 ? 100 : value;
    const char *what = phase == 'A'   ? "analysis"
                       : phase == 'P' ? "flash"
                       : phase == 'C' ? "post-action"
                                      : "end";
    std::string bar(static_cast<size_t>(shown / 4), '#');
    bar.resize(25, ' ');
    std::printf("\r  [%s] %c %4d  %-12s", bar.c_str(), phase, value, what);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    std::string model = "flash";
    bool bFault = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--model") == 0 && i + 1 < argc)
            model = argv[++i];
        else if (std::strcmp(argv[i], "--fault") == 0)
            bFault = true;
        else {
            std::fprintf(stderr, "usage: updater_demo [--model flash|emmc|bootdev] [--fault]\n");
            return 2;
        }
    }
    if (!sandbox::Inside()) {
        std::fprintf(stderr, "updater_demo: run it inside the appliance sandbox (scripts/demo)\n");
        return 2;
    }
    if (model != "flash" && model != "emmc" && model != "bootdev") {
        std::fprintf(stderr, "updater_demo: unknown model %s\n", model.c_str());
        return 2;
    }

    fs::create_directories("/run/demo");
    qeltsim::Sim sim("/run/demo/sim.state");
    sim.SetupDefaultNor("/dev");
    const std::string redboot = testkit::SeededBytes(0x9000, 1);
    sim.WriteRaw(0x000000, redboot);
    sim.WriteRaw(0x040000, testkit::SeededBytes(0x100000, 2));
    sim.WriteRaw(0x140000, testkit::SeededBytes(0x100000, 3));
    sim.WriteRaw(0x2C0000, testkit::SeededBytes(0x14000, 4));
    sim.SetLocked(0, 0x340000, true);

    std::string info = std::string("unique=\"") + kUnique + "\"\n";
    std::vector<sandbox::ImageFile> boot = {{"zImage", testkit::SeededBytes(0x30000, 22)},
                                            {"rd.gz", testkit::SeededBytes(0x40000, 23)},
                                            {"vendor", "old vendor"}};
    std::unique_ptr<sandbox::BlockDevice> bootDev;
    if (model == "emmc") {
        info += "support_emmc_boot=\"yes\"\n";
        bootDev =
            std::make_unique<sandbox::BlockDevice>("sda4", sandbox::MakeExt2Image(boot, 8192));
    } else if (model == "bootdev") {
        sandbox::SetKernelFlag("qelt_dyn_module", "1\n");
        sandbox::SetKernelFlag("qelt_install_flag", "");
        bootDev =
            std::make_unique<sandbox::BlockDevice>("qeltboot2", sandbox::MakeExt2Image(boot, 8192));
    }
    sandbox::WriteFile("/etc.defaults/qeltinfo.conf", info);
    sandbox::WriteFile("/etc.defaults/VERSION", "majorversion=\"6\"\nminorversion=\"1\"\n"
                                                "buildphase=\"3\"\nbuildnumber=\"8000\"\n");
    sandbox::SetSfdiskOutput(1, "/dev/sda1 2048 4982527 4980480 fd Linux raid autodetect\n");
    sandbox::BlockDevice root("sda1", sandbox::MakeExt2Image({{"etc/keep", "old system"}}, 8192));

    // The patch: images, version record, checksum list, the xz archive and the packages.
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
        sandbox::WriteFile(std::string(kPatch) + "/" + name, contents);
        // The ramdisk's line also names rd.gz, the name the boot partition's list selects.
        list += ListLine(name, contents) + (name == "rd.bin" ? " rd.gz\n" : "\n");
    }
    sandbox::WriteFile(std::string(kPatch) + "/checksum.qelt", list);
    sandbox::WriteFile(std::string(kPatch) + "/RedBoot.msys", redboot);
    sandbox::WriteFile("/run/demo/payload", testkit::SeededBytes(64 << 20, 31).substr(0, 16 << 20) +
                                                std::string(48 << 20, 'a'));
    sandbox::RunResult xz = sandbox::RunProgram(
        {"/bin/sh", "-c", "xz -1 -T4 -c /run/demo/payload > /volume1/upd@te/hda1.tgz"});
    if (xz.exitCode != 0) {
        std::fprintf(stderr, "updater_demo: xz failed: %s\n", xz.err.c_str());
        return 1;
    }
    sandbox::WriteFile(std::string(kPatch) + "/packages/base.spk", "package");
    if (bFault)
        sim.FailRequest("FISENTRY", "*", 2, EIO);

    std::printf("Model: %s%s\n%s", model.c_str(), bFault ? ", the flash refuses a FIS update" : "",
                sim.Table().c_str());
    ShowFlash("Before");
    const std::string flashBefore = sim.Image();

    std::printf("\nupdater %s\n", kPatch);
    std::string argv0 = std::string(kPatch) + "/updater";
    std::string prog = sandbox::UpdaterPath();
    std::vector<char *> args = {argv0.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/run/demo/updater.out", O_WRONLY | O_CREAT,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid;
    if (posix_spawn(&pid, prog.c_str(), &actions, nullptr, args.data(), environ) != 0) {
        std::perror("posix_spawn");
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    for (;;) {
        std::string record = access("/tmp/update.progress", F_OK) == 0
                                 ? sandbox::ReadFile("/tmp/update.progress")
                                 : "";
        Bar(record);
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
        struct timespec nap = {0, 50 * 1000 * 1000};
        nanosleep(&nap, nullptr);
    }
    Bar(sandbox::ReadFile("/tmp/update.progress"));
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("\n\nupdater exited with %d%s\n", code,
                code == 0 ? " (the update has been completed)" : "");
    std::printf("update log:\n%s", sandbox::ReadFile("/var/log/qeltupdate.log").c_str());
    ShowFlash("After");
    std::printf("\nflash %s\n", sim.Image() == flashBefore
                                    ? "identical to before (rolled back or untouched)"
                                    : "rewritten");
    std::vector<std::string> violations = sim.Violations();
    std::printf("flash rule violations: %zu\n", violations.size());
    if (fs::exists("/volume1/QeltUpgrade.tar"))
        std::printf("staged: /volume1/QeltUpgrade.tar (%ju bytes) and its checksum.qelt\n",
                    static_cast<uintmax_t>(fs::file_size("/volume1/QeltUpgrade.tar")));
    return violations.empty() ? 0 : 1;
}
