// appliance-sandbox: runs a command inside a throw-away copy of the appliance's file system, in
// private mount, IPC and PID namespaces, so that tests can use the product's fixed paths,
// devices, mounts and semaphores without touching the host's.
//
//   appliance-sandbox [--bind DIR]... [--or-skip] [--] PROGRAM [ARG]...
//
// The source and build trees of this project are always visible at their own paths (read-only).
// With APPLIANCE_SANDBOX_EMULATOR (and _ROOT) set, a PROGRAM built for another machine runs
// under that emulator (see sandbox_layout.hpp).
// Exit status: the command's (a command killed by a signal kills the launcher with it); 125 when
// the sandbox cannot be made or a loop device it attached cannot be detached; 127 when the
// command cannot be started.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "emulation.hpp"
#include "sandbox_init.hpp"
#include "sandbox_layout.hpp"

namespace {

volatile sig_atomic_t gInit = 0;

void KillInit(int)
{
    if (gInit > 0)
        kill(gInit, SIGKILL);
}

int Usage()
{
    std::fputs("usage: appliance-sandbox [--bind DIR]... [--or-skip] [--] PROGRAM [ARG]...\n"
               "  --bind DIR   also show the host directory DIR, read-only, at the same path\n"
               "  --or-skip    when no sandbox can be made (not root) and CI is not \"true\", run\n"
               "               PROGRAM outside with "
               "APPLIANCE_SANDBOX_UNAVAILABLE set, so that\n"
               "               test programs built for the sandbox skip their tests\n",
               stderr);
    return 125;
}

std::string NewToken()
{
    unsigned char raw[8];
    if (getrandom(raw, sizeof raw, 0) != sizeof raw) {
        std::perror("appliance-sandbox: getrandom");
        std::exit(125);
    }
    static const char hex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char c : raw) {
        token += hex[c >> 4];
        token += hex[c & 15];
    }
    return token;
}

enum class Loop { Free, Other, Ours };

// Whether loop device N is still attached with our tag. Only devices the kit recorded are
// looked at, and only through their status.
Loop LoopState(int index, const std::string &tag)
{
    std::string sys = "/sys/block/loop" + std::to_string(index) + "/loop";
    if (access(sys.c_str(), F_OK) != 0)
        return Loop::Free;
    std::string dev = "/dev/loop" + std::to_string(index);
    int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Loop::Other;
    loop_info64 info{};
    int rc = ioctl(fd, LOOP_GET_STATUS64, &info);
    close(fd);
    if (rc != 0)
        return Loop::Free;
    info.lo_file_name[LO_NAME_SIZE - 1] = 0;
    return tag == reinterpret_cast<const char *>(info.lo_file_name) ? Loop::Ours : Loop::Other;
}

// Detaches every loop device the kit attached in this sandbox that still carries our tag.
// They are attached with autoclear, so most are gone once the sandbox's mounts are: this
// catches what outlived it. Returns false when one stays attached.
bool ReleaseLoops(int recordFd, const std::string &token)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(recordFd, buf, sizeof buf, at)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    const std::string ours = sandbox::layout::kLoopTagPrefix + token + ":";
    std::set<std::pair<int, std::string>> loops;
    for (size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
        std::string line = text.substr(pos, end - pos);
        size_t tab = line.find('\t');
        if (tab == std::string::npos || line.compare(tab + 1, ours.size(), ours) != 0)
            continue;
        // The record is written inside the sandbox; the machine's devices are never looked at.
        const int index = std::atoi(line.c_str());
        if (index < sandbox::layout::kFirstLoop || index > sandbox::layout::kLastLoop)
            continue;
        loops.emplace(index, line.substr(tab + 1));
    }
    bool clean = true;
    for (const auto &[index, tag] : loops) {
        // A mount that held the device may take a moment to let go after the namespace ends.
        long waitedMs = 0;
        for (long stepMs = 1; LoopState(index, tag) == Loop::Ours;
             stepMs = std::min(stepMs * 2, 100L)) {
            if (waitedMs >= 10000) {
                std::fprintf(stderr, "appliance-sandbox: /dev/loop%d (%s) is still attached\n",
                             index, tag.c_str());
                clean = false;
                break;
            }
            std::string dev = "/dev/loop" + std::to_string(index);
            if (int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
                if (LoopState(index, tag) == Loop::Ours)
                    ioctl(fd, LOOP_CLR_FD, 0);
                close(fd);
            }
            timespec ts{0, stepMs * 1000000L};
            nanosleep(&ts, nullptr);
            waitedMs += stepMs;
        }
    }
    return clean;
}

} // namespace

int main(int argc, char **argv)
{
    sandbox::InitConfig cfg;
    bool orSkip = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string opt = argv[i];
        if (opt == "--") {
            ++i;
            break;
        }
        if (opt == "--or-skip")
            orSkip = true;
        else if (opt == "--bind" && i + 1 < argc)
            cfg.binds.push_back(argv[++i]);
        else
            return Usage();
    }
    if (i >= argc)
        return Usage();
    cfg.command.assign(argv + i, argv + argc);
    for (const char *dir : {SANDBOX_SOURCE_DIR, SANDBOX_BINARY_DIR})
        cfg.binds.push_back(dir);
    // A tree is shown at its real path and, when reached through a symbolic link, at the path
    // given as well, so that paths of either kind work inside.
    std::vector<std::string> given = cfg.binds;
    cfg.binds.clear();
    for (const std::string &b : given) {
        char *real = realpath(b.c_str(), nullptr);
        if (!real) {
            std::fprintf(stderr, "appliance-sandbox: %s: %s\n", b.c_str(), std::strerror(errno));
            return 125;
        }
        cfg.binds.push_back(real);
        if (b[0] == '/' && b != real && b.find("/.") == std::string::npos &&
            b.find("//") == std::string::npos && b.back() != '/')
            cfg.binds.push_back(b);
        std::free(real);
    }
    // A command built for another machine goes through the emulator the caller names (the
    // armhf test stage does), with the target's root visible inside.
    if (const char *emulator = std::getenv(sandbox::layout::kEmulatorEnv); emulator && *emulator) {
        cfg.emulator = sandbox::emulation::Resolve(emulator, std::getenv("PATH"));
        char *real = cfg.emulator.empty() ? nullptr : realpath(cfg.emulator.c_str(), nullptr);
        if (!real) {
            std::fprintf(stderr, "appliance-sandbox: emulator %s not found\n", emulator);
            return 125;
        }
        cfg.emulator = real;
        std::free(real);
        const char *root = std::getenv(sandbox::layout::kEmulatorRootEnv);
        if (root && *root) {
            real = realpath(root, nullptr);
            if (!real) {
                std::fprintf(stderr, "appliance-sandbox: %s: %s\n", root, std::strerror(errno));
                return 125;
            }
            cfg.emulatorRoot = real;
            std::free(real);
        }
    }
    cfg.fakesDir = SANDBOX_FAKES_DIR;
    cfg.token = NewToken();
    if (char *cwd = getcwd(nullptr, 0)) {
        cfg.cwd = cwd;
        std::free(cwd);
    }

    const char *ci = std::getenv("CI");
    if (unshare(CLONE_NEWPID | CLONE_NEWIPC) != 0) {
        std::string reason = std::string("cannot make the appliance sandbox (unshare: ") +
                             std::strerror(errno) + (geteuid() != 0 ? "; it needs root)" : ")");
        if (orSkip && !(ci && std::strcmp(ci, "true") == 0)) {
            setenv(sandbox::layout::kUnavailableEnv, reason.c_str(), 1);
            std::string program = sandbox::emulation::Resolve(cfg.command[0], std::getenv("PATH"));
            if (!cfg.emulator.empty() && sandbox::emulation::Foreign(program, cfg.emulator)) {
                std::vector<std::string> command = sandbox::emulation::Command(
                    cfg.emulator, cfg.emulatorRoot, cfg.command[0], program,
                    {cfg.command.begin() + 1, cfg.command.end()});
                std::vector<char *> args;
                for (std::string &a : command)
                    args.push_back(a.data());
                args.push_back(nullptr);
                execv(args[0], args.data());
            } else {
                execvp(cfg.command[0].c_str(), argv + i);
            }
        }
        std::fprintf(stderr, "appliance-sandbox: %s\n", reason.c_str());
        return 125;
    }

    int status[2], go[2];
    if (pipe2(status, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) {
        std::perror("appliance-sandbox: pipe");
        return 125;
    }
    signal(SIGPIPE, SIG_IGN);
    sigset_t block, saved;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &saved);
    pid_t init = fork();
    if (init < 0) {
        std::perror("appliance-sandbox: fork");
        return 125;
    }
    if (init == 0) {
        close(status[0]);
        close(go[1]);
        signal(SIGPIPE, SIG_DFL);
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        sandbox::RunInit(cfg, status[1], go[0]);
    }
    gInit = init;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        signal(sig, KillInit);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    close(status[1]);
    close(go[0]);

    // The record of attached loop devices is opened while the sandbox stands, so that it can
    // still be read once the sandbox's file system is gone.
    int loops = -1;
    char msg = 0;
    int commandStatus = 0;
    bool ready = sandbox::ReadFull(status[0], &msg, 1) && msg == sandbox::kInitReady;
    if (ready) {
        std::string path = "/proc/" + std::to_string(init) + "/root" + sandbox::layout::kLoops;
        loops = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (loops < 0 || write(go[1], &sandbox::kLauncherGo, 1) != 1) {
            std::fprintf(stderr, "appliance-sandbox: open %s: %s\n", path.c_str(),
                         std::strerror(errno));
            kill(init, SIGKILL);
            ready = false;
        }
    }
    bool done = ready && sandbox::ReadFull(status[0], &msg, 1) && msg == sandbox::kInitDone &&
                sandbox::ReadFull(status[0], &commandStatus, sizeof commandStatus);
    if (!done)
        kill(init, SIGKILL);
    int initStatus;
    while (waitpid(init, &initStatus, 0) < 0 && errno == EINTR) {
    }
    sigprocmask(SIG_BLOCK, &block, nullptr);
    gInit = 0;
    sigprocmask(SIG_SETMASK, &saved, nullptr);

    bool clean = loops < 0 || ReleaseLoops(loops, cfg.token);
    if (!ready)
        return 125;
    if (!done) {
        std::fputs("appliance-sandbox: the sandbox ended before its command\n", stderr);
        return 125;
    }
    if (WIFSIGNALED(commandStatus)) {
        int sig = WTERMSIG(commandStatus);
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        sigprocmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
        return 128 + sig;
    }
    int code = WEXITSTATUS(commandStatus);
    return code == 0 && !clean ? 125 : code;
}
