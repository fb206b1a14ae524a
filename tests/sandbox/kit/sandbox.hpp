// Fixture kit for tests that run inside the appliance sandbox. Inside, the appliance's fixed
// paths are the sandbox's own, so a test sets the scene with plain file operations and these
// helpers, runs the product, and reads back what it did. Every helper that changes the system
// throws std::runtime_error outside a sandbox, and on any failure (gtest reports the message).
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

namespace sandbox {

// True inside an appliance sandbox.
bool Inside();

// True when the test programs run under a user-mode emulator (the armhf stage's qemu-user).
bool Emulated();

// For a case that needs what qemu-user does not emulate (a kernel facility, a process model):
// under the emulator the case skips with the reason, which names what differs; everywhere else
// it runs.
#define SKIP_UNDER_QEMU_USER(reason)                                                               \
    do {                                                                                           \
        if (::sandbox::Emulated())                                                                 \
            GTEST_SKIP() << "under qemu-user: " << (reason);                                       \
    } while (0)

// For a test that needs the sandbox but may run outside it: fails under CI=true, else skips,
// giving the reason either way.
#define SANDBOX_REQUIRED()                                                                         \
    do {                                                                                           \
        if (!::sandbox::Inside()) {                                                                \
            if (::sandbox::InCi())                                                                 \
                GTEST_FAIL() << ::sandbox::OutsideReason();                                        \
            GTEST_SKIP() << ::sandbox::OutsideReason();                                            \
        }                                                                                          \
    } while (0)
bool InCi();
std::string OutsideReason();

// Writes a file at any path of the sandbox (/etc.defaults/qeltinfo.conf, /tmp/...), making the
// missing directories; ReadFile reads one whole.
void WriteFile(const std::string &path, const std::string &contents, mode_t mode = 0644);
std::string ReadFile(const std::string &path);
// chown and chmod in one, for setting a scene's owners and modes.
void SetOwnerAndMode(const std::string &path, uid_t owner, gid_t group, mode_t mode);
// Gives user `uid` read, write and search on `path` by an access ACL, as `setfacl -m
// u:UID:rwx` does, through the extended attribute the kernel keeps it in: the mode's group bits
// then show the ACL's mask (rwx), whatever the group may do; it throws when they do not.
void GrantUserAcl(const std::string &path, uid_t uid);

// One entry of a POSIX ACL as the kernel keeps it: a tag, permission bits (r 4, w 2, x 1) and,
// for a named user or group, its id.
inline constexpr uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04,
                          kAclGroup = 0x08, kAclMask = 0x10, kAclOther = 0x20;
inline constexpr uint32_t kAclNoId = 0xFFFFFFFF;
struct AclEntry {
    uint16_t tag, perm;
    uint32_t id = kAclNoId;
};
// Sets the default ACL of directory `dir`, as `setfacl -d` does (entries sorted by tag and id),
// through the extended attribute the kernel keeps it in; there may be no setfacl where the tests
// run.
void SetDefaultAcl(const std::string &dir, const std::vector<AclEntry> &entries);
// The default ACL `setfacl -d -m u:UID:rwx` leaves on a directory of mode 0755: user `uid`
// may write whatever is made there, through the mask.
std::vector<AclEntry> UserWritesAcl(uid_t uid);

// Writes the kernel flag file /proc/sys/kernel/<name> (exactly `contents`).
void SetKernelFlag(const std::string &name, const std::string &contents);
// /initrd present: the installed system (the sandbox's default); absent: the installation
// environment.
void SetInitrd(bool present);

// Files that stand where a patch file should, for tests of code that must not read them: each
// is root's, writable by no one else and in directories of root's, so that only its kind sets
// it apart from a trusted file.
// A character device node (1,5, the kernel's endless zeros) of mode 0644 at /run/dev/zero; its
// reads would never end.
std::string DeviceNode();
// The kernel's own file systems, whose files call themselves regular.
enum class KernelFs { Proc, Sys, Trace };
// A regular file of one of them: /proc/self/status; a file of sysfs any reader may read;
// trace_pipe, whose reads wait for trace events, of a tracefs mounted at /run/tracing in the
// sandbox's own mount namespace. Empty, with the reason in *why, when this kernel has none.
std::string KernelFile(KernelFs fs, std::string *why = nullptr);

struct ImageFile {
    std::string path; // inside the image; its directories are made as needed
    std::string contents;
    mode_t mode = 0644;
};
// Makes an ext2 image of sizeKiB KiB holding the files (mkfs.ext2 -d) and returns its path, in
// the sandbox's scratch space (never under the appliance's /tmp).
std::string MakeExt2Image(const std::vector<ImageFile> &files, unsigned sizeKiB = 4096);
// Makes a zero-filled image of `bytes` bytes, for a device without a file system (/dev/sda).
std::string MakeBlankImage(uint64_t bytes);

// A block device /dev/<name> (sda, sda1, sda4, md0, qeltboot1, qeltboot2 ...) over a loop
// device attached to `image`, the first free one from loop2 upward (loop0 and loop1 are the
// machine's). The loop device is detached when this object goes, when the test process dies,
// or at the latest when the sandbox ends (also when it is killed).
class BlockDevice {
  public:
    BlockDevice(const std::string &name, const std::string &image, bool readOnly = false);
    ~BlockDevice();
    BlockDevice(const BlockDevice &) = delete;
    BlockDevice &operator=(const BlockDevice &) = delete;
    const std::string &path() const { return path_; }         // "/dev/<name>"
    const std::string &loopPath() const { return loopPath_; } // "/dev/loopN"
    int loopIndex() const { return index_; }
    const std::string &tag() const { return tag_; } // the loop device's file name

  private:
    std::string path_, loopPath_, tag_;
    int index_ = -1;
    int fd_ = -1;
};

// A pseudo-terminal whose far end is /dev/<name>: what the product writes to /dev/ttyS1 is
// read here, and what is written here the product reads. The line starts raw.
class SerialPort {
  public:
    explicit SerialPort(const std::string &name = "ttyS1");
    ~SerialPort();
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;
    const std::string &path() const { return path_; }
    int fd() const { return master_; }
    // What has arrived so far, without waiting.
    std::string Read();
    // Waits for `count` bytes (at most 30 seconds) and returns what arrived.
    std::string ReadExactly(size_t count);

  private:
    std::string path_;
    int master_ = -1, slave_ = -1;
};

// One datagram received on /dev/log, as glibc's syslog sends it:
// "<priority>Mmm dd hh:mm:ss ident: message".
struct SyslogLine {
    int priority = -1;   // facility | level
    std::string ident;   // the program's name ("[pid]" dropped)
    std::string message; // exactly as logged, a trailing newline included
    std::string raw;
    int level() const { return priority & 7; }
    int facility() const { return priority & ~7; }
};
// Every line logged in this sandbox so far, in the order received; waits until all that was
// sent before the call has been stored.
std::vector<SyslogLine> Syslog();
// The messages of the lines logged at `level` (LOG_ERR, ...), in order.
std::vector<std::string> SyslogMessages(int level);

// How a message's source position is shown, so that a table can hold exact texts without
// pinning line numbers. The product heads a message with "file.cpp:12 ", "file.cpp:12(Function) ",
// "path/file.cpp(12): " or "Function(12): ", and may quote a last error's place in the text
// ("[0x0900 file.cpp:77]").
enum class Prefix {
    Kept,        // as logged
    Numbered,    // the head's line numbers written N: "file.cpp:N ", "file.cpp:N Function(N): "
    AllNumbered, // a quoted place's as well: "[0x0900 file.cpp:N]"
    Dropped,     // the head's position and its blank removed; a message without one kept whole
};
std::string RewritePrefix(const std::string &message, Prefix prefix);

constexpr int kAnyLevel = -1;
// The messages of the lines logged after the first `from` (a Syslog().size() taken before), at
// `level` (kAnyLevel: all), in order, each rewritten as `prefix` says.
std::vector<std::string> SyslogSince(size_t from, int level, Prefix prefix = Prefix::Kept);

// True when a message logged after the first `from` lines, at any level, contains `text`.
bool SyslogHas(const std::string &text, size_t from = 0);

// A call of one of the fake programs: /sbin/reboot, /sbin/poweroff, /sbin/halt, /sbin/sfdisk
// and /usr/bin/cksum.
struct Call {
    std::string program; // the name it was started by ("/sbin/poweroff")
    std::vector<std::string> args;
};
std::vector<Call> Calls();
// What the fake /sbin/sfdisk prints, byte for byte, when asked for partition `partition`
// (-N<partition>); a partition with nothing set makes it fail with status 1.
void SetSfdiskOutput(int partition, const std::string &text);

// Designated initializers may name any subset: {.cwd = "/tmp", .input = "y\n"}.
struct RunOptions {
    std::string cwd{};              // default: the test's own
    std::string input{};            // stdin (default: empty)
    std::vector<std::string> env{}; // NAME=VALUE added to the test's environment
};
struct RunResult {
    bool exited = false; // false: killed by `signal`
    int exitCode = -1;   // 0..255 (an exit(-1) reads 255)
    int signal = 0;
    std::string out, err;
};
// Runs a program (found through PATH when the name has no '/') to its end, collecting its
// status, stdout and stderr. Throws when it cannot be started. Usable outside a sandbox too.
// Under an emulator (Emulated()), a program built for the target, started directly or as
// {"bash", "-c", "exec -a \"$0\" \"$@\"", NAME, PROGRAM, ARG...} (after any wrappers such as
// timeout or setpriv), is started through the emulator with the same argv[0]; the machine's own
// programs are started as they are.
RunResult RunProgram(const std::vector<std::string> &argv, const RunOptions &options = {});

// The updater program of this build tree in its test build, on the platform simulator (the
// installed program never links it).
std::string UpdaterPath();

} // namespace sandbox
