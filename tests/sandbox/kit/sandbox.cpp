/*
 * Provides the sandbox kit's helpers for tests that run inside the appliance sandbox. They write
 * files with given modes and ACLs, set kernel flags, build disk images, attach loop-backed block
 * devices, bind pseudo-terminals as serial ports, read the sandbox's syslog and calls log, and run
 * programs with their output captured. Helpers that change files, devices or the kernel first call
 * RequireInside, so a run outside the sandbox throws before touching the host. They share the
 * launcher's fixed paths from sandbox_layout: the marker's token goes into each loop device's tag,
 * and every loop taken is recorded in the loops file for the launcher. RunProgram sends each
 * command through ThroughEmulator, so a program built for another machine starts under the
 * user-mode emulator.
 */
#include "sandbox.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/loop.h>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include "emulation.hpp"
#include "sandbox_layout.hpp"

// RunProgram walks this to build the child's environment, with the options' variables taking
// precedence.
extern char **environ;

namespace sandbox {
namespace {

namespace fs = std::filesystem;

// Waits for the sandbox's init or a pty far end; generous, as the machine may be busy.
constexpr int kPatienceMs = 30000;

// Reads errno, so callers must call this straight after the failing call, before anything else can
// overwrite it.
[[noreturn]] void Fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Inside only checks that the marker is a regular file; the message comes from OutsideReason,
// which prefers the launcher's own reason when it set one.
void RequireInside(const char *what)
{
    if (!Inside())
        throw std::runtime_error(std::string(what) + ": " + OutsideReason());
}

// Owns one descriptor, with -1 meaning none. It closes the descriptor on reset or destruction;
// release hands it to the caller, who must then close it.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// The marker's first line, with or without a trailing newline. BlockDevice puts it in every loop
// tag so this sandbox's devices can be told apart; it throws when the marker is unreadable.
std::string Token()
{
    std::string token = ReadFile(layout::kMarker);
    return token.substr(0, token.find('\n'));
}

// The file must already exist, since there is no O_CREAT, and a short write counts as a failure.
void AppendLine(const std::string &path, const std::string &line)
{
    Fd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    std::string text = line + "\n";
    if (fd.get() < 0 || write(fd.get(), text.data(), text.size()) != ssize_t(text.size()))
        Fail("append to " + path);
}

dev_t LoopDevice(int index)
{
    // The minor depends on the loop driver's max_part, so take the number the kernel gives.
    std::string text = ReadFile("/sys/block/loop" + std::to_string(index) + "/dev");
    unsigned maj = 0, min = 0;
    if (std::sscanf(text.c_str(), "%u:%u", &maj, &min) != 2)
        throw std::runtime_error("unreadable device number of loop" + std::to_string(index));
    return makedev(maj, min);
}

// Accepts an existing node only when it is already a block device with these numbers; any other
// existing entry is unlinked and made again. Any other error, or a failed retry, throws.
void MakeBlockNode(const std::string &path, dev_t dev)
{
    if (mknod(path.c_str(), S_IFBLK | 0660, dev) == 0)
        return;
    struct stat st;
    if (errno == EEXIST && lstat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
        st.st_rdev == dev)
        return;
    if (errno == EEXIST && unlink(path.c_str()) == 0 &&
        mknod(path.c_str(), S_IFBLK | 0660, dev) == 0)
        return;
    Fail("mknod " + path);
}

// Polls with a zero timeout, so it returns only what is readable right now, possibly "", and stops
// at the first empty poll, end of file or error.
std::string ReadAvailable(int fd)
{
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
            return out;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Keeps empty fields: "a\t\tb" splits on tab into {"a", "", "b"}, a trailing separator gives a
// trailing "", and "" gives {""}.
std::vector<std::string> Split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    for (size_t end; (end = text.find(sep, pos)) != std::string::npos; pos = end + 1)
        parts.push_back(text.substr(pos, end - pos));
    parts.push_back(text.substr(pos));
    return parts;
}

// "<13>Jan  5 10:00:00 prog[42]: hi" yields priority 13, ident "prog" and message "hi". Without a
// "<" header the priority keeps its default, and without ": " the ident does; the message is
// whatever follows the last part recognised.
SyslogLine ParseSyslog(const std::string &raw)
{
    SyslogLine line;
    line.raw = raw;
    size_t at = 0;
    if (raw.size() > 2 && raw[0] == '<') {
        size_t close = raw.find('>');
        if (close != std::string::npos) {
            line.priority = std::atoi(raw.c_str() + 1);
            at = close + 1;
        }
    }
    // "Mmm dd hh:mm:ss " as glibc writes it.
    if (raw.size() >= at + 16 && raw[at + 3] == ' ' && raw[at + 6] == ' ' && raw[at + 9] == ':' &&
        raw[at + 12] == ':' && raw[at + 15] == ' ')
        at += 16;
    size_t colon = raw.find(": ", at);
    if (colon != std::string::npos) {
        line.ident = raw.substr(at, colon - at);
        if (size_t bracket = line.ident.find('['); bracket != std::string::npos)
            line.ident.erase(bracket);
        at = colon + 2;
    }
    line.message = raw.substr(at);
    return line;
}

// Where the way a test starts a program under another argv[0] begins, after any wrappers
// (timeout, setpriv): bash -c 'exec -a "$0" "$@"' NAME PROGRAM ARG...; npos when not used.
size_t RenamingShell(const std::vector<std::string> &argv)
{
    // at + 4 must be in range, so NAME (at + 3) and PROGRAM (at + 4) both exist. In {"timeout",
    // "5", "bash", "-c", S, "n", "p"} the shell starts at index 2.
    static const char *const kShells[] = {"bash", "/bin/bash", "/usr/bin/bash"};
    for (size_t at = 0; at + 4 < argv.size(); ++at)
        if (argv[at + 1] == "-c" && argv[at + 2] == "exec -a \"$0\" \"$@\"" &&
            std::find(std::begin(kShells), std::end(kShells), argv[at]) != std::end(kShells))
            return at;
    return std::string::npos;
}

// Under an emulator, a program built like this test program cannot be started directly: the
// command starts the emulator instead, keeping the argv[0] the program would have had.
std::vector<std::string> ThroughEmulator(const std::vector<std::string> &argv, const char *path,
                                         const std::string &cwd)
{
    // With no emulator named, or an empty name, the command runs as given.
    const char *emulator = std::getenv(layout::kEmulatorEnv);
    if (!emulator || !*emulator)
        return argv;
    const char *rootEnv = std::getenv(layout::kEmulatorRootEnv);
    const std::string root = rootEnv ? rootEnv : "";
    // The program and its name: argv[0] itself, or the renaming shell's.
    size_t start = 0, name = 0, at = 0;
    // Without the renaming shell all three indexes stay 0, so argv[0] is both the name and the
    // program and nothing before it is kept.
    if (size_t shell = RenamingShell(argv); shell != std::string::npos) {
        start = shell;
        name = shell + 3;
        at = shell + 4;
    }
    // An unresolved name gives "", which ElfMachine cannot open; Foreign is then false, the
    // command goes out unchanged and the exec reports the failure.
    std::string program = emulation::Resolve(argv[at], path);
    // A relative path is the child's, which starts in cwd.
    const std::string seen =
        program.empty() || program[0] == '/' || cwd.empty() ? program : cwd + "/" + program;
    // Scripts and programs of the host's own machine are run as given.
    if (!emulation::Foreign(seen, emulator))
        return argv;
    // Wrappers before the shell stay; the shell, its -c and its script are replaced by the
    // emulator. {"timeout", "5", "bash", "-c", S, "n", "p", "x"} becomes {"timeout", "5", EMU,
    // "-L", ROOT, "-0", "n", P, "x"}, where P is p resolved.
    std::vector<std::string> command(argv.begin(), argv.begin() + start);
    for (std::string &part : emulation::Command(emulator, root, argv[name], program,
                                                {argv.begin() + at + 1, argv.end()}))
        command.push_back(std::move(part));
    return command;
}

} // namespace

// Same test as ThroughEmulator: set and not empty.
bool Emulated()
{
    const char *emulator = std::getenv(layout::kEmulatorEnv);
    return emulator && *emulator;
}

bool Inside()
{
    struct stat st;
    return stat(layout::kMarker, &st) == 0 && S_ISREG(st.st_mode);
}

// Only the exact value "true" counts.
bool InCi()
{
    const char *ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

std::string OutsideReason()
{
    const char *why = std::getenv(layout::kUnavailableEnv);
    return std::string("not inside the appliance sandbox: ") +
           (why ? why : "run this program through appliance-sandbox (ctest does)");
}

// open applies the umask to mode, so fchmod sets the mode exactly. Parent directories are created
// first, a write returning 0 throws, and a failing close also counts as a failed write.
void WriteFile(const std::string &path, const std::string &contents, mode_t mode)
{
    RequireInside("WriteFile");
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec)
        throw std::runtime_error("create directories for " + path + ": " + ec.message());
    Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0)
        Fail("create " + path);
    for (size_t done = 0; done < contents.size();) {
        ssize_t n = write(fd.get(), contents.data() + done, contents.size() - done);
        if (n <= 0)
            Fail("write " + path);
        done += static_cast<size_t>(n);
    }
    if (fchmod(fd.get(), mode) != 0 || close(fd.release()) != 0)
        Fail("write " + path);
}

// chmod comes after chown, since on Linux a chown can clear set-ID bits.
void SetOwnerAndMode(const std::string &path, uid_t owner, gid_t group, mode_t mode)
{
    RequireInside("SetOwnerAndMode");
    if (chown(path.c_str(), owner, group) != 0 || chmod(path.c_str(), mode) != 0)
        Fail("set the owner and mode of " + path);
}

namespace {

// An ACL's extended attribute: a version, then each entry, all little-endian.
std::string AclValue(const std::vector<AclEntry> &entries)
{
    // A 4-byte version (2), then 8 bytes per entry: 16-bit tag, 16-bit permissions and 32-bit id.
    // Id 1000 is written as E8 03 00 00, and no entries give the header alone.
    std::string value = {2, 0, 0, 0};
    for (const AclEntry &e : entries)
        for (uint32_t word : {uint32_t{e.tag} | uint32_t{e.perm} << 16, e.id})
            for (int shift = 0; shift < 32; shift += 8)
                value.push_back(static_cast<char>(word >> shift & 0xFF));
    return value;
}

} // namespace

// Keeps the owner, group and other bits of the current mode and gives the uid and the mask rwx.
// Linux shows the mask in the mode's group bits, so a file of mode 0640 should read 0670
// afterwards.
void GrantUserAcl(const std::string &path, uid_t uid)
{
    RequireInside("GrantUserAcl");
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        Fail("stat " + path);
    const auto bits = [&st](int shift) { return static_cast<uint16_t>((st.st_mode >> shift) & 7); };
    const std::string value = AclValue({{kAclUserObj, bits(6)},
                                        {kAclUser, 7, uid},
                                        {kAclGroupObj, bits(3)},
                                        {kAclMask, 7},
                                        {kAclOther, bits(0)}});
    if (setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) != 0)
        Fail("set an ACL on " + path);
    // Where the mode does not show the mask, a test of the ACL would test nothing.
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & S_IRWXG) != S_IRWXG)
        throw std::runtime_error("the mode of " + path + " does not show the ACL's mask");
}

// The entries are written as given, with no check that they form a valid ACL.
void SetDefaultAcl(const std::string &dir, const std::vector<AclEntry> &entries)
{
    RequireInside("SetDefaultAcl");
    const std::string value = AclValue(entries);
    if (setxattr(dir.c_str(), "system.posix_acl_default", value.data(), value.size(), 0) != 0)
        Fail("set a default ACL on " + dir);
}

// Owner and the named uid get rwx, owning group and others r-x, mask rwx.
std::vector<AclEntry> UserWritesAcl(uid_t uid)
{
    return {{kAclUserObj, 7}, {kAclUser, 7, uid}, {kAclGroupObj, 5}, {kAclMask, 7}, {kAclOther, 5}};
}

// Needs no sandbox, reads to end of file in 64 KiB chunks, and throws when the file cannot be
// opened or read.
std::string ReadFile(const std::string &path)
{
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        Fail("open " + path);
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    if (n < 0)
        Fail("read " + path);
    return out;
}

// Goes through WriteFile, so it needs the sandbox and truncates before writing.
void SetKernelFlag(const std::string &name, const std::string &contents)
{
    WriteFile("/proc/sys/kernel/" + name, contents);
}

// An existing /initrd is kept when present, and removing one that does not exist is no error.
void SetInitrd(bool present)
{
    RequireInside("SetInitrd");
    if (present) {
        if (mkdir("/initrd", 0755) != 0 && errno != EEXIST)
            Fail("mkdir /initrd");
    } else {
        std::error_code ec;
        fs::remove_all("/initrd", ec);
        if (ec)
            throw std::runtime_error("remove /initrd: " + ec.message());
    }
}

// Any character device already at the path is reused without checking its numbers. chmod follows
// mkdir and mknod because both are narrowed by the umask.
std::string DeviceNode()
{
    RequireInside("DeviceNode");
    const std::string path = "/run/dev/zero";
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
        return path;
    // Modes are set past the test's umask, which could leave others a write bit.
    if ((mkdir("/run/dev", 0755) != 0 && errno != EEXIST) || chmod("/run/dev", 0755) != 0)
        Fail("mkdir /run/dev");
    if (mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 5)) != 0 || chmod(path.c_str(), 0644) != 0)
        Fail("mknod " + path);
    return path;
}

// Returns a readable file on the chosen kernel filesystem, or "" with the reason stored through
// why when why is not null.
std::string KernelFile(KernelFs kernelFs, std::string *why)
{
    RequireInside("KernelFile");
    std::string reason;
    switch (kernelFs) {
    case KernelFs::Proc:
        return "/proc/self/status";
    case KernelFs::Sys:
        for (const char *path : {"/sys/kernel/uevent_seqnum", "/sys/power/state",
                                 "/sys/kernel/mm/transparent_hugepage/enabled"})
            if (access(path, R_OK) == 0)
                return path;
        reason = "no regular file of sysfs to read";
        break;
    case KernelFs::Trace: {
        const std::string pipe = "/run/tracing/trace_pipe";
        if (access(pipe.c_str(), F_OK) == 0)
            return pipe;
        // Matches the "nodev\ttracefs" line of /proc/filesystems.
        if (ReadFile("/proc/filesystems").find("\ttracefs\n") == std::string::npos) {
            reason = "the kernel has no tracefs";
            break;
        }
        // tracefs is mounted on first use only; later calls find the pipe already there.
        if (mkdir("/run/tracing", 0755) != 0 && errno != EEXIST)
            Fail("mkdir /run/tracing");
        if (mount("tracefs", "/run/tracing", "tracefs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                  nullptr) != 0)
            Fail("mount tracefs at /run/tracing");
        if (access(pipe.c_str(), F_OK) == 0)
            return pipe;
        reason = "tracefs has no trace_pipe";
        break;
    }
    }
    if (why)
        *why = reason;
    return "";
}

// mkfs.ext2 -d copies the staged tree into a fresh image of sizeKiB KiB. The stage directory goes
// on every exit, while the image file stays and only its name is returned.
std::string MakeExt2Image(const std::vector<ImageFile> &files, unsigned sizeKiB)
{
    RequireInside("MakeExt2Image");
    std::string stage = std::string(layout::kScratchDir) + "/stage.XXXXXX";
    if (!mkdtemp(stage.data()))
        Fail("mkdtemp");
    struct Cleanup {
        std::string dir;
        ~Cleanup()
        {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{stage};
    for (const ImageFile &f : files)
        WriteFile(stage + "/" + f.path, f.contents, f.mode);
    std::string image = std::string(layout::kScratchDir) + "/image.XXXXXX";
    Fd fd(mkostemp(image.data(), O_CLOEXEC));
    if (fd.get() < 0)
        Fail("mkstemp");
    RunResult r =
        RunProgram({"mkfs.ext2", "-q", "-F", "-d", stage, image, std::to_string(sizeKiB)});
    if (!r.exited || r.exitCode != 0)
        throw std::runtime_error("mkfs.ext2 failed: " + r.err);
    return image;
}

// ftruncate gives a file of exactly bytes length that reads as zeros.
std::string MakeBlankImage(uint64_t bytes)
{
    RequireInside("MakeBlankImage");
    std::string image = std::string(layout::kScratchDir) + "/blank.XXXXXX";
    Fd fd(mkostemp(image.data(), O_CLOEXEC));
    if (fd.get() < 0 || ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0)
        Fail("make blank image");
    return image;
}

// The tag must fit lo_file_name with its terminating zero, hence >=. After a successful attach,
// /dev/NAME is made as a second node of the same device.
BlockDevice::BlockDevice(const std::string &name, const std::string &image, bool readOnly)
    : path_("/dev/" + name)
{
    RequireInside("BlockDevice");
    tag_ = std::string(layout::kLoopTagPrefix) + Token() + ":" + name;
    if (tag_.size() >= LO_NAME_SIZE)
        throw std::runtime_error("device name too long: " + name);
    Fd backing(open(image.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    if (backing.get() < 0)
        Fail("open " + image);
    Fd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (control.get() < 0)
        Fail("open /dev/loop-control");
    // loop0 and loop1 are the machine's own, even while free: devices are taken from loop2
    // upward, made on request where missing. Another sandbox may take the same free device
    // between our look and our attach; the attach then fails with EBUSY and the next is tried.
    for (int index = layout::kFirstLoop; fd_ < 0; ++index) {
        // Each index from kFirstLoop to kLastLoop was bound, busy or gone.
        if (index > layout::kLastLoop)
            throw std::runtime_error("no free loop device from loop" +
                                     std::to_string(layout::kFirstLoop) + " to loop" +
                                     std::to_string(layout::kLastLoop));
        const std::string sys = "/sys/block/loop" + std::to_string(index);
        // EEXIST means another sandbox added the device between the access check and the ioctl.
        if (access(sys.c_str(), F_OK) != 0 && ioctl(control.get(), LOOP_CTL_ADD, index) < 0 &&
            errno != EEXIST)
            Fail("LOOP_CTL_ADD " + std::to_string(index));
        // Bound devices have this directory; no need to record or open them.
        if (access((sys + "/loop").c_str(), F_OK) == 0)
            continue;
        // Recorded before attaching, so that the launcher finds it whatever happens next.
        AppendLine(layout::kLoops, std::to_string(index) + "\t" + tag_);
        std::string loop = "/dev/loop" + std::to_string(index);
        if (access(sys.c_str(), F_OK) != 0)
            continue; // removed again by its owner in the meantime
        // Made again on each attempt, from the numbers the kernel reports for this index.
        MakeBlockNode(loop, LoopDevice(index));
        Fd fd(open(loop.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
        if (fd.get() < 0) {
            // The device vanished or cannot be used, so the next index is tried.
            if (errno == ENXIO || errno == ENOENT)
                continue;
            Fail("open " + loop);
        }
        // Zeroed, so the tag copied below keeps its terminating zero and every other field keeps
        // its default.
        loop_config config{};
        config.fd = static_cast<__u32>(backing.get());
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
        std::memcpy(config.info.lo_file_name, tag_.c_str(), tag_.size());
        if (ioctl(fd.get(), LOOP_CONFIGURE, &config) != 0) {
            if (errno == EBUSY)
                continue;
            Fail("LOOP_CONFIGURE " + loop);
        }
        // Autoclear detaches the device when its last user closes it: this descriptor, or a
        // mount of it, which goes at the latest with the sandbox's mount namespace.
        fd_ = fd.release();
        // Set only on success, which also ends the loop through fd_.
        index_ = index;
        loopPath_ = loop;
    }
    MakeBlockNode(path_, LoopDevice(index_));
}

// Removes both nodes and closes the held descriptor; with autoclear the device detaches once no
// mount uses it. The record in the loops file stays for the launcher.
BlockDevice::~BlockDevice()
{
    unlink(path_.c_str());
    unlink(loopPath_.c_str());
    if (fd_ >= 0)
        close(fd_);
}

// The test keeps the master side. The far side is bind-mounted over a plain file at /dev/NAME,
// which must exist as the mount's target, and raw mode passes bytes through without echo or
// translation.
SerialPort::SerialPort(const std::string &name) : path_("/dev/" + name)
{
    RequireInside("SerialPort");
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char far[128];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, far, sizeof far) != 0)
        Fail("open a pseudo-terminal");
    // Held open so that the line stays up while the product opens and closes its end.
    slave_ = open(far, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t;
    if (slave_ < 0 || tcgetattr(slave_, &t) != 0)
        Fail(std::string("open ") + far);
    cfmakeraw(&t);
    if (tcsetattr(slave_, TCSANOW, &t) != 0)
        Fail("make the line raw");
    Fd file(open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (file.get() < 0 || mount(far, path_.c_str(), nullptr, MS_BIND, nullptr) != 0)
        Fail("bind " + std::string(far) + " at " + path_);
}

// The mount is detached before its placeholder file can be unlinked.
SerialPort::~SerialPort()
{
    umount2(path_.c_str(), MNT_DETACH);
    unlink(path_.c_str());
    close(slave_);
    close(master_);
}

// Only what has already arrived, possibly "".
std::string SerialPort::Read()
{
    return ReadAvailable(master_);
}

// Waits up to kPatienceMs for each chunk and never reads past count; on timeout, end of file or
// error it returns fewer bytes.
std::string SerialPort::ReadExactly(size_t count)
{
    std::string out;
    char buf[4096];
    while (out.size() < count) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, kPatienceMs) <= 0)
            break;
        ssize_t n = read(master_, buf, std::min(sizeof buf, count - out.size()));
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Binding with only the family's length asks Linux for an autobound address, so init has somewhere
// to reply. Each stored record reads "<length>\n<raw>\n": for "5\nhello\n", the header's newline
// is at 1, the raw line is "hello", and the next record starts at 8. Parsing stops at a header
// with no newline.
std::vector<SyslogLine> Syslog()
{
    RequireInside("Syslog");
    // Every datagram sent before ours is queued ahead of it, so once init answers it has
    // stored them all.
    Fd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un self{};
    self.sun_family = AF_UNIX;
    if (sock.get() < 0 ||
        bind(sock.get(), reinterpret_cast<sockaddr *>(&self), sizeof(sa_family_t)) != 0)
        Fail("socket");
    sockaddr_un log{};
    log.sun_family = AF_UNIX;
    std::strcpy(log.sun_path, "/dev/log");
    if (sendto(sock.get(), layout::kSyslogSync, sizeof layout::kSyslogSync - 1, 0,
               reinterpret_cast<sockaddr *>(&log), sizeof log) < 0)
        Fail("send to /dev/log");
    pollfd p{sock.get(), POLLIN, 0};
    char reply[64];
    if (poll(&p, 1, kPatienceMs) <= 0 || recv(sock.get(), reply, sizeof reply, 0) <= 0)
        throw std::runtime_error("the sandbox's syslog did not answer");

    std::vector<SyslogLine> lines;
    std::string text = ReadFile(layout::kSyslog);
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            break;
        size_t len = std::strtoul(text.c_str() + at, nullptr, 10);
        lines.push_back(ParseSyslog(text.substr(nl + 1, len)));
        at = nl + 1 + len + 1;
    }
    return lines;
}

// Every stored line at that level, starting from the first.
std::vector<std::string> SyslogMessages(int level)
{
    return SyslogSince(0, level);
}

// For "main.cpp:42 Load(7): done", Numbered gives "main.cpp:N Load(N): done". AllNumbered also
// masks ".cpp:" and ".cpp(" numbers anywhere else, while Dropped removes a leading "file.cpp:42 ",
// "file.cpp:42(Func) " or "Func(7): ".
std::string RewritePrefix(const std::string &message, Prefix prefix)
{
    using std::regex_constants::format_first_only;
    // A function's position only counts at the head, alone or after the file's, so that a
    // figure such as "Call(7): done" later in the text is still pinned.
    static const std::regex headFunc(R"(^((?:\S+\.cpp:N(?:\(\w+\))? )?[A-Za-z_]\w*)\([0-9]+\):)");
    switch (prefix) {
    case Prefix::Kept:
        break;
    case Prefix::Numbered: {
        static const std::regex headFile(R"(^(\S+\.cpp[:(])[0-9]+)");
        return std::regex_replace(std::regex_replace(message, headFile, "$1N", format_first_only),
                                  headFunc, "$1(N):", format_first_only);
    }
    case Prefix::AllNumbered: {
        static const std::regex anyFile(R"(\.cpp([:(])[0-9]+)");
        return std::regex_replace(std::regex_replace(message, anyFile, ".cpp$1N"), headFunc,
                                  "$1(N):", format_first_only);
    }
    case Prefix::Dropped: {
        static const std::regex head(R"(^(?:\S+\.cpp:[0-9]+(?:\(\w+\))?|\S+\([0-9]+\):) )");
        return std::regex_replace(message, head, "", format_first_only);
    }
    }
    return message;
}

// from indexes all stored lines of any level, so a caller can take Syslog().size() before an
// action and pass it here to see only what followed.
std::vector<std::string> SyslogSince(size_t from, int level, Prefix prefix)
{
    const std::vector<SyslogLine> lines = Syslog();
    std::vector<std::string> out;
    for (size_t i = from; i < lines.size(); ++i)
        if (level == kAnyLevel || lines[i].level() == level)
            out.push_back(RewritePrefix(lines[i].message, prefix));
    return out;
}

// Substring search over the messages from index from onward, with SyslogSince's default prefix
// handling.
bool SyslogHas(const std::string &text, size_t from)
{
    for (const std::string &message : SyslogSince(from, kAnyLevel))
        if (message.find(text) != std::string::npos)
            return true;
    return false;
}

// Empty lines are skipped; in each other line the first tab-separated field is the name and the
// rest are its arguments.
std::vector<Call> Calls()
{
    RequireInside("Calls");
    std::vector<Call> calls;
    for (const std::string &line : Split(ReadFile(layout::kCalls), '\n')) {
        if (line.empty())
            continue;
        std::vector<std::string> fields = Split(line, '\t');
        calls.push_back({fields[0], {fields.begin() + 1, fields.end()}});
    }
    return calls;
}

void SetSfdiskOutput(int partition, const std::string &text)
{
    WriteFile(std::string(layout::kSfdiskDir) + "/" + std::to_string(partition), text);
}

// With PATH=/bin in the test and {"PATH=/x"} in the options, the child gets PATH=/x once, placed
// after the test's other variables. An option without "=" replaces nothing and is passed on as
// given.
RunResult RunProgram(const std::vector<std::string> &givenArgv, const RunOptions &options)
{
    if (givenArgv.empty())
        throw std::runtime_error("RunProgram: no program");
    // The options' variables replace the test's own of the same name.
    std::vector<std::string> envStore(options.env);
    std::vector<char *> env;
    for (char **e = environ; *e; ++e) {
        std::string_view name(*e, std::strcspn(*e, "="));
        bool replaced = false;
        for (const std::string &o : envStore)
            replaced = replaced || (o.size() > name.size() &&
                                    o.compare(0, name.size(), name) == 0 && o[name.size()] == '=');
        if (!replaced)
            env.push_back(*e);
    }
    for (std::string &e : envStore)
        env.push_back(e.data());
    env.push_back(nullptr);
    // execvpe searches the caller's PATH, not the one it passes on.
    const std::vector<std::string> argv =
        ThroughEmulator(givenArgv, std::getenv("PATH"), options.cwd);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    // The input goes through an unlinked file, so a program that does not read it cannot
    // make the test wait or die of SIGPIPE.
    Fd in(memfd_create("run-input", MFD_CLOEXEC));
    if (in.get() < 0 ||
        write(in.get(), options.input.data(), options.input.size()) !=
            ssize_t(options.input.size()) ||
        lseek(in.get(), 0, SEEK_SET) != 0)
        Fail("prepare the input");
    // Every end is close-on-exec, so a successful exec closes the child's end of failed and the
    // parent reads nothing; a failed chdir or exec writes its errno there instead.
    int out[2], err[2], failed[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(failed, O_CLOEXEC) != 0)
        Fail("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        // dup2 clears close-on-exec on the new descriptors 0 to 2, so the program keeps them.
        dup2(in.get(), 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
            int e = errno;
            (void)!write(failed[1], &e, sizeof e);
            _exit(127);
        }
        execvpe(args[0], args.data(), env.data());
        int e = errno;
        (void)!write(failed[1], &e, sizeof e);
        _exit(127);
    }
    // The parent must close its write ends, or the read loop never sees end of file.
    in.reset();
    close(out[1]);
    close(err[1]);
    close(failed[1]);
    Fd outFd(out[0]), errFd(err[0]), failedFd(failed[0]);
    // Checked only after the ends are closed, so a failed fork leaks nothing; the Fd objects close
    // the read ends when this throws.
    if (pid < 0)
        Fail("fork");

    RunResult result;
    pollfd fds[2] = {{outFd.get(), POLLIN, 0}, {errFd.get(), POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    char buf[65536];
    // Both streams are drained together, so a child filling one pipe cannot block while the other
    // is being read. A descendant that keeps descriptor 1 or 2 open keeps the loop waiting.
    for (int open = 2; open > 0;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            Fail("poll");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            Fail("waitpid");
    int childErrno = 0;
    // The child has been reaped and every write end is closed, so this read returns at once, and a
    // full errno means the program never started.
    if (read(failedFd.get(), &childErrno, sizeof childErrno) == sizeof childErrno) {
        errno = childErrno;
        Fail("cannot run " + givenArgv[0] + (options.cwd.empty() ? "" : " in " + options.cwd));
    }
    // exitCode is -1 when the child did not exit normally, and signal is 0 unless a signal ended
    // it.
    result.exited = WIFEXITED(status);
    result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

// Fixed at build time by a compiler definition.
std::string UpdaterPath()
{
    return SANDBOX_UPDATER_PATH;
}

} // namespace sandbox
