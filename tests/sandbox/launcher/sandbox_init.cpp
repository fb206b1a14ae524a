/*
 * Builds the appliance's root file system in a private mount namespace and then acts as the init
 * of the sandbox, the first process the launcher forks after it unshares the PID and IPC
 * namespaces. RunInit blocks every signal and builds the root with BuildRoot: host paths are held
 * open, a tmpfs goes over /tmp, the skeleton, fakes and binds are placed, and pivot_root makes it
 * the root. It then binds /dev/log, reports kInitReady on the status pipe and waits for the
 * launcher's kLauncherGo. Only then does it fork the command. It stores syslog datagrams, reaps
 * children and sends kInitDone with the command's wait status before exiting. ReadFull and
 * WriteAll are shared with the launcher for that pipe.
 */
#include "sandbox_init.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>

#include "emulation.hpp"
#include "sandbox_layout.hpp"

namespace sandbox {
namespace {

// The new root is built on a tmpfs mounted here, in the private mount namespace only. Whatever
// it hides is reached through descriptors opened beforehand.
constexpr const char *kStage = "/tmp";

// Exits with 125, the launcher's code for a sandbox that cannot be made; _exit keeps this forked
// copy from running the parent's exit handlers.
[[noreturn]] void Die(const std::string &what)
{
    std::fprintf(stderr, "appliance-sandbox: %s: %s\n", what.c_str(), std::strerror(errno));
    _exit(125);
}

// On failure the message names the file system type, or else the source.
void Mount(const char *src, const std::string &dst, const char *type, unsigned long flags,
           const char *data = nullptr)
{
    if (mount(src, dst.c_str(), type, flags, data) != 0)
        Die("mount " + std::string(type ? type : src ? src : "") + " on " + dst);
}

// EEXIST is accepted, so creating a directory that is already there is not an error.
void MakeDir(const std::string &path, mode_t mode = 0755)
{
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        Die("mkdir " + path);
}

// Creates each prefix that ends before a slash, skipping the leading one: "/tmp/a/b" makes "/tmp",
// "/tmp/a" and then "/tmp/a/b".
void MakeDirs(const std::string &path)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        MakeDir(path.substr(0, at));
    MakeDir(path);
}

void Symlink(const std::string &target, const std::string &link)
{
    if (symlink(target.c_str(), link.c_str()) != 0)
        Die("symlink " + link);
}

// O_NOFOLLOW refuses a symbolic link at the path, and fchmod applies the mode even to a file that
// already existed, since open leaves an existing file's mode alone.
void WriteFile(const std::string &path, const std::string &contents, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        Die("create " + path);
    for (size_t done = 0; done < contents.size();) {
        ssize_t n = write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            Die("write " + path);
        done += static_cast<size_t>(n);
    }
    if (fchmod(fd, mode) != 0 || close(fd) != 0)
        Die("write " + path);
}

// Returns true only when reading reached end of file; out is cleared only once the file has
// opened.
bool ReadHostFile(const std::string &path, std::string &out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

// readlink does not add a terminating nul, so the returned length bounds the string.
std::string ReadLink(const std::string &path)
{
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0)
        Die("readlink " + path);
    return std::string(buf, static_cast<size_t>(n));
}

// Returns the entries sorted, without "." and "..", so the order of the binds built from them does
// not depend on the directory's order.
std::vector<std::string> DirNames(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (!dir)
        Die("opendir " + path);
    while (dirent *e = readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// A host path held open so that it can be bound after the stage hides it.
struct HostPath {
    std::string path; // where it goes inside, relative to the new root
    int fd = -1;      // O_PATH descriptor, or -1 for a symbolic link
    bool dir = false;
    std::string link; // the link's target, for symbolic links
};

// lstat keeps a symbolic link from being followed: a link is kept as its target text, and anything
// else is held by an O_PATH descriptor that needs no read permission.
HostPath OpenHost(const std::string &host, const std::string &inside)
{
    HostPath p;
    p.path = inside;
    struct stat st;
    if (lstat(host.c_str(), &st) != 0)
        Die("stat " + host);
    if (S_ISLNK(st.st_mode)) {
        p.link = ReadLink(host);
        return p;
    }
    p.dir = S_ISDIR(st.st_mode);
    p.fd = open(host.c_str(), O_PATH | O_CLOEXEC);
    if (p.fd < 0)
        Die("open " + host);
    return p;
}

// Binds a held host path read-only at root + p.path (or recreates its symbolic link).
void PlaceReadOnly(const std::string &root, const HostPath &p)
{
    std::string dst = root + p.path;
    // The parent is created inside the new root: root "/tmp" and path "/usr/lib" give
    // "/tmp/usr/lib" with "/tmp/usr" made first.
    MakeDirs(dst.substr(0, dst.rfind('/')));
    if (p.fd < 0) {
        Symlink(p.link, dst);
        return;
    }
    // A bind needs a mount point of the same kind: a directory for a directory, an empty file for
    // a file.
    if (p.dir)
        MakeDirs(dst);
    else
        WriteFile(dst, "");
    // Binding through /proc/self/fd reaches the held object even though its host path may now lie
    // under the stage.
    std::string src = "/proc/self/fd/" + std::to_string(p.fd);
    Mount(src.c_str(), dst, nullptr, MS_BIND | MS_REC);
    // The first bind ignores MS_RDONLY, so a remount is needed to make it read-only.
    Mount(nullptr, dst, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY);
}

struct Node {
    const char *name;
    unsigned major, minor;
    mode_t mode;
};

constexpr Node kNodes[] = {
    {"null", 1, 3, 0666},
    {"zero", 1, 5, 0666},
    {"full", 1, 7, 0666},
    {"random", 1, 8, 0666},
    {"urandom", 1, 9, 0666},
    {"tty", 5, 0, 0666},
    {"loop-control", 10, 237, 0600},
};

// Gives the sandbox its own /dev on a tmpfs, so that none of the host's other device nodes are
// visible inside.
void MakeDev(const std::string &root)
{
    std::string dev = root + "/dev";
    Mount("tmpfs", dev, "tmpfs", MS_NOSUID, "mode=0755");
    for (const Node &n : kNodes) {
        std::string path = dev + "/" + n.name;
        if (mknod(path.c_str(), S_IFCHR | n.mode, makedev(n.major, n.minor)) == 0)
            continue;
        // A device cgroup may refuse mknod; the host's node bound in its place works the same.
        WriteFile(path, "");
        // This runs before pivot_root, so "/dev/<name>" is still the host's node.
        Mount(("/dev/" + std::string(n.name)).c_str(), path, nullptr, MS_BIND);
    }
    MakeDir(dev + "/pts");
    // newinstance gives the sandbox its own set of pseudo-terminals, apart from the host's, and
    // ptmx below points at this instance's multiplexer.
    Mount("devpts", dev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC,
          "newinstance,ptmxmode=0666,mode=0620");
    Symlink("pts/ptmx", dev + "/ptmx");
    MakeDir(dev + "/shm");
    Mount("tmpfs", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    Symlink("/proc/self/fd", dev + "/fd");
    Symlink("/proc/self/fd/0", dev + "/stdin");
    Symlink("/proc/self/fd/1", dev + "/stdout");
    Symlink("/proc/self/fd/2", dev + "/stderr");
}

// Builds the appliance's root on a tmpfs and makes it the root of this mount namespace.
void BuildRoot(const InitConfig &cfg)
{
    // Everything after this mounts only in the new namespace; the launcher's namespace keeps the
    // host's view.
    if (unshare(CLONE_NEWNS) != 0)
        Die("unshare mount namespace");
    // Nothing done from here on may reach the host's mount table.
    Mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE);

    // Take from the host everything the new root needs before the stage hides any of it.
    std::vector<HostPath> readOnly;
    // Each /usr entry is bound separately, so /usr itself is a directory on the stage tmpfs.
    for (const std::string &name : DirNames("/usr"))
        readOnly.push_back(OpenHost("/usr/" + name, "/usr/" + name));
    // On a merged /usr the host's /bin and its kin are symbolic links, and OpenHost recreates them
    // as links.
    for (const char *name : {"bin", "lib", "lib32", "lib64", "libx32"})
        if (access((std::string("/usr/") + name).c_str(), F_OK) == 0)
            readOnly.push_back(OpenHost(std::string("/") + name, std::string("/") + name));
    std::vector<std::string> binds = cfg.binds;
    std::sort(binds.begin(), binds.end()); // a directory before the ones inside it
    for (const std::string &b : binds)
        readOnly.push_back(OpenHost(b, b));
    // The emulator's target libraries are shown under kEmulatorView, at the path that RunInit
    // later passes in kEmulatorRootEnv.
    for (const char *dir : {"/lib", "/usr/lib"})
        if (!cfg.emulatorRoot.empty() && access((cfg.emulatorRoot + dir).c_str(), F_OK) == 0)
            readOnly.push_back(
                OpenHost(cfg.emulatorRoot + dir, layout::kEmulatorView + std::string(dir)));
    // In a sandbox started from inside another, /usr/bin/cksum is already the stand-in.
    const std::string coreutilsCksum = std::string(layout::kCoreutilsDir) + "/cksum";
    // The real program stays reachable at kCoreutilsDir/cksum, while /usr/bin/cksum becomes the
    // fake below.
    HostPath cksum = OpenHost(
        access(layout::kMarker, F_OK) == 0 ? coreutilsCksum : "/usr/bin/cksum", coreutilsCksum);
    // Listed now, while the host's /usr/sbin is read, to build the links in /sbin.
    std::vector<std::string> sbin = DirNames("/usr/sbin");
    std::vector<std::pair<std::string, std::string>> etc;
    for (const char *name :
         {"passwd", "group", "nsswitch.conf", "ld.so.cache", "mke2fs.conf", "hosts", "shells"}) {
        std::string text;
        // A missing or unreadable host file is left out of the new /etc.
        if (ReadHostFile(std::string("/etc/") + name, text))
            etc.emplace_back(name, text);
    }
    std::string localtime;
    // Only a symbolic link is carried over; a regular /etc/localtime is not copied.
    if (struct stat st; lstat("/etc/localtime", &st) == 0 && S_ISLNK(st.st_mode))
        localtime = ReadLink("/etc/localtime");
    std::string fakeReboot, fakeSfdisk, fakeCksum;
    // All three fakes are required; any one that cannot be read ends init with 125.
    if (!ReadHostFile(cfg.fakesDir + "/reboot", fakeReboot) ||
        !ReadHostFile(cfg.fakesDir + "/sfdisk", fakeSfdisk) ||
        !ReadHostFile(cfg.fakesDir + "/cksum", fakeCksum))
        Die("read the fake programs in " + cfg.fakesDir);

    // The tmpfs hides the host's /tmp in this namespace only; binds under /tmp were opened above
    // and stay reachable.
    const std::string root = kStage;
    Mount("tmpfs", root, "tmpfs", MS_NOSUID, "mode=0755");
    for (const char *d : {"/etc", "/etc.defaults", "/run", "/run/lock", "/var", "/var/log",
                          "/var/tmp", "/volume1", "/tmpRoot", "/boot", "/initrd", "/mnt", "/root",
                          "/proc", "/sys", "/dev", "/usr", "/sbin", "/tmp"})
        MakeDir(root + d);
    // Both temporary directories get the usual sticky, world-writable mode.
    if (chmod((root + "/tmp").c_str(), 01777) != 0 || chmod((root + "/var/tmp").c_str(), 01777))
        Die("chmod /tmp");
    Symlink("/run", root + "/var/run");
    Symlink("/run/lock", root + "/var/lock");

    // The list's order places an inner path's bind on top of its parent's mount, where the
    // parent's later bind would otherwise cover it.
    for (const HostPath &p : readOnly)
        PlaceReadOnly(root, p);

    for (const auto &[name, text] : etc)
        WriteFile(root + "/etc/" + name, text);
    if (!localtime.empty())
        Symlink(localtime, root + "/etc/localtime");
    // The relative target resolves to /proc/self/mounts once the tmpfs becomes the root.
    Symlink("../proc/self/mounts", root + "/etc/mtab");

    // /sbin is the appliance's own: the machine's tools, but reboot, poweroff, halt and sfdisk
    // are fakes, and poweroff and halt link to reboot as they do there.
    const std::vector<std::string> fakes = {"reboot", "poweroff", "halt", "sfdisk"};
    for (const std::string &name : sbin)
        if (std::find(fakes.begin(), fakes.end(), name) == fakes.end())
            Symlink("/usr/sbin/" + name, root + "/sbin/" + name);
    WriteFile(root + "/sbin/reboot", fakeReboot, 0755);
    Symlink("/sbin/reboot", root + "/sbin/poweroff");
    Symlink("/sbin/reboot", root + "/sbin/halt");
    WriteFile(root + "/sbin/sfdisk", fakeSfdisk, 0755);

    // The marker holds the token, and its presence is what OpenHost's cksum choice checks when a
    // sandbox is started inside this one.
    const std::string state = root + layout::kStateDir;
    MakeDir(state);
    WriteFile(root + layout::kMarker, cfg.token + "\n");
    // Mode 0666 lets any process inside record loop devices; the launcher opens this file through
    // /proc/<init>/root and later reads lines tagged with the token to detach leftovers.
    WriteFile(root + layout::kLoops, "", 0666);
    WriteFile(root + layout::kSyslog, "");
    WriteFile(root + layout::kCalls, "", 0666);
    MakeDir(root + layout::kSfdiskDir, 0777);
    MakeDir(root + layout::kScratchDir, 0777);
    MakeDir(root + layout::kCoreutilsDir);
    PlaceReadOnly(root, cksum);
    WriteFile(state + "/cksum", fakeCksum, 0755);
    // The fake is bound over the real program inside the read-only /usr/bin bind.
    Mount((state + "/cksum").c_str(), root + "/usr/bin/cksum", nullptr, MS_BIND);

    MakeDev(root);
    // Mounted from inside the new PID namespace, this proc lists only the sandbox's processes.
    Mount("proc", root + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    // An empty tmpfs hides the host's kernel tunables under /proc/sys/kernel.
    Mount("tmpfs", root + "/proc/sys/kernel", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
          "mode=0755");
    Mount("sysfs", root + "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC);

    // The descriptors are closed only after every bind that uses them is in place.
    for (const HostPath &p : readOnly)
        if (p.fd >= 0)
            close(p.fd);
    close(cksum.fd);

    if (chdir(root.c_str()) != 0)
        Die("chdir " + root);
    // pivot_root with "." for both arguments stacks the old root on the new one, and the detach
    // below removes it, leaving the tmpfs as "/".
    if (syscall(SYS_pivot_root, ".", ".") != 0)
        Die("pivot_root");
    if (umount2(".", MNT_DETACH) != 0)
        Die("detach the old root");
    if (chdir("/") != 0)
        Die("chdir /");
}

// The socket is non-blocking so that ServeLog can drain the queue until it is empty; chmod lets
// unprivileged senders use it, and a failed SO_RCVBUF is ignored.
int BindLog()
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        Die("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        Die("bind /dev/log");
    if (chmod("/dev/log", 0666) != 0)
        Die("chmod /dev/log");
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

// Stores every queued datagram; answers a sync request once all before it are stored.
void ServeLog(int logFd, int storeFd)
{
    static char buf[65536];
    for (;;) {
        sockaddr_un from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(logFd, buf, sizeof buf, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The sync message is compared without its terminating nul, and the reply goes to the
        // sender's own bound address.
        if (static_cast<size_t>(n) == sizeof layout::kSyslogSync - 1 &&
            std::memcmp(buf, layout::kSyslogSync, sizeof layout::kSyslogSync - 1) == 0) {
            sendto(logFd, layout::kSyslogSyncReply, sizeof layout::kSyslogSyncReply - 1,
                   MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), fromLen);
            continue;
        }
        // Each datagram is stored as its decimal length, a newline, the bytes and a newline: "hi"
        // becomes "2\nhi\n".
        std::string head = std::to_string(n) + "\n";
        iovec iov[3] = {{head.data(), head.size()},
                        {buf, static_cast<size_t>(n)},
                        {const_cast<char *>("\n"), 1}};
        if (writev(storeFd, iov, 3) < 0)
            std::fprintf(stderr, "appliance-sandbox: storing a syslog line: %s\n",
                         std::strerror(errno));
    }
}

// Moves size bytes through fn (read or write), going on after interruptions and short transfers.
template <typename Buf, typename Fn> bool TransferAll(int fd, Buf *data, size_t size, Fn fn)
{
    // The pointer is cast to char so it can be advanced by byte counts, keeping const for writes.
    auto *p = reinterpret_cast<std::conditional_t<std::is_const_v<Buf>, const char, char> *>(data);
    while (size > 0) {
        ssize_t n = fn(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// Returns false when end of file or an error comes before size bytes.
bool ReadFull(int fd, void *data, size_t size)
{
    return TransferAll(fd, data, size, ::read);
}

bool WriteAll(int fd, const void *data, size_t size)
{
    return TransferAll(fd, data, size, ::write);
}

void RunInit(const InitConfig &cfg, int statusFd, int goFd)
{
    // Should the launcher die without a word, take the whole sandbox down with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t all, saved;
    // All signals stay blocked in init, so that SIGCHLD arrives only through the signalfd below;
    // the command gets the saved mask back.
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &saved);
    // With umask 0 the modes given to MakeDir and WriteFile apply exactly; the command gets the
    // old umask back.
    mode_t umaskSaved = umask(0);

    BuildRoot(cfg);
    int logFd = BindLog();
    // Opened after pivot_root, so kSyslog names the file in the new root.
    int storeFd = open(layout::kSyslog, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (storeFd < 0)
        Die(std::string("open ") + layout::kSyslog);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    int sigFd = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sigFd < 0)
        Die("signalfd");

    // PATH is set first because Resolve below searches it inside the new root.
    setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
    setenv("HOME", "/root", 1);
    unsetenv("TMPDIR");
    std::vector<std::string> run = cfg.command;
    if (!cfg.emulator.empty()) {
        const std::string root = cfg.emulatorRoot.empty() ? "" : layout::kEmulatorView;
        setenv(layout::kEmulatorEnv, cfg.emulator.c_str(), 1);
        setenv(layout::kEmulatorRootEnv, root.c_str(), 1);
        std::string program = emulation::Resolve(run[0], std::getenv("PATH"));
        if (emulation::Foreign(program, cfg.emulator))
            run = emulation::Command(cfg.emulator, root, run[0], program,
                                     {run.begin() + 1, run.end()});
    }
    std::vector<char *> argv;
    for (const std::string &a : run)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    char go = 0;
    // The launcher opens the loop record between these two messages; any other byte or end of file
    // means it gave up.
    if (!WriteAll(statusFd, &kInitReady, 1) || read(goFd, &go, 1) != 1 || go != kLauncherGo)
        _exit(125);

    pid_t command = fork();
    if (command < 0)
        Die("fork");
    if (command == 0) {
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        umask(umaskSaved);
        // The caller's directory is used when it exists inside, and "/" otherwise.
        if (cfg.cwd.empty() || chdir(cfg.cwd.c_str()) != 0)
            (void)!chdir("/");
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "appliance-sandbox: cannot run %s: %s\n", argv[0],
                     std::strerror(errno));
        // 127 is the launcher's documented code for a command that cannot be started.
        _exit(127);
    }

    // The launcher never writes again after go, so any event on goFd means its end was closed.
    pollfd fds[3] = {{sigFd, POLLIN, 0}, {goFd, POLLIN, 0}, {logFd, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            Die("poll");
        }
        // The log is drained before the command's exit is handled, so lines sent just before it
        // exits are stored.
        if (fds[2].revents & POLLIN)
            ServeLog(logFd, storeFd);
        if (fds[1].revents)
            _exit(137); // the launcher is gone: ending init ends everything inside
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si;
            // Queued SIGCHLDs merge, so the signalfd is drained and every child, including
            // reparented orphans, is reaped with WNOHANG.
            while (read(sigFd, &si, sizeof si) > 0) {
            }
            int status = 0;
            pid_t pid;
            bool done = false;
            int commandStatus = 0;
            while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
                if (pid == command) {
                    done = true;
                    commandStatus = status;
                }
            // Only the command's status is sent, as kInitDone and the raw wait status, which the
            // launcher decodes; init exiting ends every process left in the PID namespace.
            if (done) {
                char msg[1 + sizeof(int)];
                msg[0] = kInitDone;
                std::memcpy(msg + 1, &commandStatus, sizeof(int));
                WriteAll(statusFd, msg, sizeof msg);
                _exit(0);
            }
        }
    }
}

} // namespace sandbox
