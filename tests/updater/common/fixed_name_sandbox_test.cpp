// Every fixed name in /tmp that the libraries and the updater open, with something hostile put
// there first by an unprivileged user (nobody, 65534): a link to a root-only file or directory,
// a link to /dev/zero, a FIFO held open with its buffer full, a file of that user holding its
// flock with "R:100" in it, and a directory. The product must not hang, must neither write nor
// read through the plant, and must not leave it in charge: its own file takes the name, or the
// failure is logged (and the boot lock given back).
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <linux/magic.h>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <tuple>
#include <unistd.h>
#include <vector>

// The kit's own helpers are not part of a public header.
#include "../../../kit/kit_fixed_name.hpp"
#include "../../../kit/kit_regular_file.hpp"
#include "child.hpp"
#include "qelt.h"
#include "qlibc.h"
#include "sandbox.hpp"
#include "updater.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr char kRootOnlyDir[] = "/etc/rootonly";
constexpr char kSecret[] = "/etc/rootonly/secret";
constexpr char kSecretText[] = "secret=1\n";
constexpr char kPlantedText[] = "R:100";
constexpr int kBoundSeconds = 30; // only ends a hang; nothing here is timed

enum class Plant {
    LinkToRootOnly,
    LinkToDevZero,
    FullFifo,
    LockedFileOfOther,
    Directory,
    HeldFileOfRootsOpenToAll, // root's, left writable by all, held open and locked by another
};
enum class Target { Progress, Message, KeyValueMessage, ErrorLog, ChecksumScratch, BootMount };

const char *PlantName(Plant p)
{
    static const char *const names[] = {"LinkToRootOnly", "LinkToDevZero",
                                        "FullFifo",       "LockedFileOfOther",
                                        "Directory",      "HeldFileOfRootsOpenToAll"};
    return names[static_cast<int>(p)];
}

const char *TargetName(Target t)
{
    static const char *const names[] = {"Progress", "Message",         "KeyValueMessage",
                                        "ErrorLog", "ChecksumScratch", "BootMount"};
    return names[static_cast<int>(t)];
}

const char *FixedName(Target t)
{
    switch (t) {
    case Target::Progress:
        return "/tmp/update.progress";
    case Target::Message:
    case Target::KeyValueMessage:
        return "/tmp/update.message";
    case Target::ErrorLog:
        return "/tmp/qelt_error.log";
    case Target::ChecksumScratch:
        return "/tmp/cksum.tmp";
    case Target::BootMount:
        return "/tmp/bootmnt";
    }
    return "";
}

// True when fd becomes readable within the bound.
bool Readable(int fd)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    int n;
    do
        n = poll(&pfd, 1, kBoundSeconds * 1000);
    while (n < 0 && errno == EINTR);
    return n == 1;
}

std::string ReadLine(int fd)
{
    std::string s;
    char c;
    while (Readable(fd) && read(fd, &c, 1) == 1 && c != '\n')
        s += c;
    return s;
}

// The plant, made by a child that runs as nobody. For a FIFO or a locked file it stays alive,
// holding the FIFO full or the lock, until Finish(), which returns what it then finds: the
// bytes still in the FIFO, or the content of the file it holds.
class Planter {
  public:
    Planter(Plant plant, const std::string &path, const std::string &linkTarget)
    {
        if (plant == Plant::HeldFileOfRootsOpenToAll)
            sandbox::WriteFile(path, kPlantedText, 0666);
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork");
        if (pid_ == 0) {
            close(toChild[1]);
            close(fromChild[0]);
            alarm(2 * kBoundSeconds);
            Run(plant, path, linkTarget, toChild[0], fromChild[1]);
        }
        close(toChild[0]);
        close(fromChild[1]);
        toChild_ = toChild[1];
        fromChild_ = fromChild[0];
        ready_ = ReadLine(fromChild_);
    }
    ~Planter() { Finish(); }
    Planter(const Planter &) = delete;
    Planter &operator=(const Planter &) = delete;

    const std::string &ready() const { return ready_; }

    std::string Finish()
    {
        if (pid_ <= 0)
            return finished_;
        close(toChild_);
        finished_ = ReadLine(fromChild_);
        close(fromChild_);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return finished_;
    }

  private:
    [[noreturn]] static void Run(Plant plant, const std::string &path,
                                 const std::string &linkTarget, int in, int out)
    {
        auto say = [out](const std::string &s) {
            const std::string line = s + "\n";
            (void)!write(out, line.data(), line.size());
        };
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0) {
            say(std::string("cannot become nobody: ") + std::strerror(errno));
            _exit(1);
        }
        int fd = -1;
        bool ok = true;
        switch (plant) {
        case Plant::LinkToRootOnly:
            ok = symlink(linkTarget.c_str(), path.c_str()) == 0;
            break;
        case Plant::LinkToDevZero:
            ok = symlink("/dev/zero", path.c_str()) == 0;
            break;
        case Plant::FullFifo: {
            ok = mkfifo(path.c_str(), 0666) == 0 && chmod(path.c_str(), 0666) == 0 &&
                 (fd = open(path.c_str(), O_RDWR | O_NONBLOCK)) >= 0;
            const std::string block(4096, 'R');
            while (ok && write(fd, block.data(), block.size()) > 0) {
            }
            break;
        }
        case Plant::LockedFileOfOther:
            ok = (fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666)) >= 0 &&
                 fchmod(fd, 0666) == 0 &&
                 write(fd, kPlantedText, sizeof kPlantedText - 1) ==
                     static_cast<ssize_t>(sizeof kPlantedText - 1) &&
                 flock(fd, LOCK_EX | LOCK_NB) == 0;
            break;
        case Plant::Directory:
            ok = mkdir(path.c_str(), 0777) == 0 && chmod(path.c_str(), 0777) == 0;
            break;
        case Plant::HeldFileOfRootsOpenToAll:
            ok = (fd = open(path.c_str(), O_RDWR)) >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
            break;
        }
        if (!ok) {
            say(std::string("cannot plant: ") + std::strerror(errno));
            _exit(1);
        }
        say("ready " + What(plant, fd));
        char c;
        while (read(in, &c, 1) > 0) {
        }
        say("after " + What(plant, fd));
        _exit(0);
    }

    static std::string What(Plant plant, int fd)
    {
        if (plant == Plant::FullFifo) {
            int n = -1;
            ioctl(fd, FIONREAD, &n);
            return std::to_string(n);
        }
        if (plant == Plant::LockedFileOfOther || plant == Plant::HeldFileOfRootsOpenToAll) {
            char buf[64] = {};
            ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
            return n < 0 ? "unreadable" : std::string(buf, static_cast<size_t>(n));
        }
        return "";
    }

    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1;
    std::string ready_, finished_;
};

int SemValue()
{
    int id = semget(static_cast<key_t>(0x87222760u), 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

bool AnythingMountedFrom(const std::string &device)
{
    std::ifstream in("/proc/mounts");
    std::string dev, rest;
    while (in >> dev && std::getline(in, rest))
        if (dev == device)
            return true;
    return false;
}

// A package directory with one file and its checksum list, written independently of the code
// under test: the CRC line from coreutils cksum, the spot sum of "0123" at window 0.
void WriteChecksumPackage()
{
    sandbox::WriteFile("/volume1/pkg/a", "0123456789");
    sandbox::RunResult r =
        sandbox::RunProgram({"/run/appliance-sandbox/coreutils/cksum", "/volume1/pkg/a"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string crc = r.out.substr(0, r.out.find(' '));
    sandbox::WriteFile("/volume1/pkg/checksum.qelt", crc + " 10 a 10 198\n");
}

// Turns a read without end (/dev/zero behind a link) into ENOMEM within the child instead of
// the machine's memory. Not under AddressSanitizer, whose shadow memory would count too.
void BoundMemory()
{
#if !defined(__SANITIZE_ADDRESS__)
    struct rlimit limit = {512u << 20, 512u << 20};
    setrlimit(RLIMIT_DATA, &limit);
#endif
}

// What the target's call answers; it runs in a child bounded by an alarm, so a hang fails the
// case at once instead of reaching the test's time limit.
std::string CallTarget(Target t)
{
    return testkit::InChild([t]() -> std::string {
        alarm(kBoundSeconds);
        BoundMemory();
        switch (t) {
        case Target::Progress:
            return std::to_string(SetUpdateProgress('A', 10));
        case Target::Message:
            return std::to_string(SetUpdateMessage("extramsg", "x"));
        case Target::KeyValueMessage:
            return std::to_string(
                QLIBCFileSetKeyValue(FixedName(t), "extramsg", "x", "%s=\"%s\"\n"));
        case Target::ErrorLog:
            return std::to_string(QLIBCErrorLogSet(FixedName(t), "line"));
        case Target::ChecksumScratch:
            return std::to_string(QLIBCChecksumVerifyDir("/volume1/pkg"));
        case Target::BootMount: {
            const int rc = QELTBootPartitionUnlock();
            return std::to_string(rc) + " sem=" + std::to_string(SemValue());
        }
        }
        return "?";
    });
}

// What the name must hold after a call that replaced the plant with the product's own file.
std::string OwnContent(Target t)
{
    switch (t) {
    case Target::Progress:
        return "A:10:      ";
    case Target::Message:
        return "extramsg=\"x\"";
    case Target::KeyValueMessage:
        return "extramsg=\"x\"\n";
    case Target::ErrorLog:
        return "line\n";
    case Target::ChecksumScratch: {
        sandbox::RunResult r =
            sandbox::RunProgram({"/run/appliance-sandbox/coreutils/cksum", "/volume1/pkg/a"});
        return r.out;
    }
    case Target::BootMount:
        break;
    }
    return "";
}

std::string Success(Target t)
{
    return t == Target::KeyValueMessage ? "1" : "0";
}

std::string Refused(Target t)
{
    switch (t) {
    case Target::ChecksumScratch:
        return std::to_string(QLIB_ERR_SYSTEM_FAILED);
    case Target::BootMount:
        return "-1 sem=1";
    default:
        return "-1";
    }
}

// What the target's call needs besides its fixed name: the boot partition, or a package and
// its list to verify.
std::unique_ptr<sandbox::BlockDevice> SetScene(Target t)
{
    sandbox::SetKernelFlag("qelt_dyn_module", "0\n");
    if (t == Target::ChecksumScratch)
        WriteChecksumPackage();
    if (t != Target::BootMount)
        return nullptr;
    return std::make_unique<sandbox::BlockDevice>("qeltboot2", sandbox::MakeExt2Image({}));
}

class FixedNamePlanted : public ::testing::TestWithParam<std::tuple<Plant, Target>> {};

TEST_P(FixedNamePlanted, NeverUsedAndNeverLeftInCharge)
{
    SANDBOX_REQUIRED();
    const auto [plant, target] = GetParam();
    const std::string name = FixedName(target);

    ASSERT_EQ(mkdir(kRootOnlyDir, 0700), 0);
    sandbox::WriteFile(kSecret, kSecretText, 0600);
    const std::unique_ptr<sandbox::BlockDevice> dev = SetScene(target);

    // Into the root-only directory itself for the mount point, to its file for the others.
    Planter planter(plant, name, target == Target::BootMount ? kRootOnlyDir : kSecret);
    ASSERT_EQ(planter.ready().rfind("ready", 0), 0u) << planter.ready();
    const size_t logFrom = sandbox::Syslog().size();

    const std::string answer = CallTarget(target);

    // Nothing read or written through the plant.
    EXPECT_EQ(sandbox::ReadFile(kSecret), kSecretText);
    EXPECT_EQ(planter.Finish(), "after" + planter.ready().substr(5)) << "the plant was used";

    const bool bRefused = plant == Plant::Directory || target == Target::BootMount;
    if (bRefused) {
        EXPECT_EQ(answer, Refused(target));
        EXPECT_FALSE(sandbox::SyslogSince(logFrom, LOG_ERR).empty())
            << "the refusal was not logged";
        if (target == Target::BootMount) {
            EXPECT_FALSE(AnythingMountedFrom("/dev/qeltboot2"));
        }
        return;
    }
    // The product's own file now holds the name, with its own content only.
    EXPECT_EQ(answer, Success(target));
    // Checked before the read, which would wait on a FIFO left in place.
    struct stat st;
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode)) << "the plant is still there";
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(sandbox::ReadFile(name), OwnContent(target));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FixedNamePlanted,
    ::testing::Combine(::testing::Values(Plant::LinkToRootOnly, Plant::LinkToDevZero,
                                         Plant::FullFifo, Plant::LockedFileOfOther,
                                         Plant::Directory, Plant::HeldFileOfRootsOpenToAll),
                       ::testing::Values(Target::Progress, Target::Message, Target::KeyValueMessage,
                                         Target::ErrorLog, Target::ChecksumScratch,
                                         Target::BootMount)),
    [](const auto &info) {
        return std::string(PlantName(std::get<0>(info.param))) + "_" +
               TargetName(std::get<1>(info.param));
    });

// /tmp as a broken system may have it: others may rename entries there, so no check of a fixed
// name holds until it is used. Every fixed name is refused, whether something stands there or
// not, and what stands there is left as it was; with the sticky bit the name is used.
struct OpenDirCase {
    const char *name;
    mode_t mode;
    uid_t owner;
    gid_t group;
    bool refused;
};

void PrintTo(const OpenDirCase &c, std::ostream *os)
{
    *os << c.name;
}

class FixedNameInOpenDir : public ::testing::TestWithParam<std::tuple<OpenDirCase, Target, bool>> {
};

TEST_P(FixedNameInOpenDir, RefusedUnlessStickyKeepsOthersOff)
{
    SANDBOX_REQUIRED();
    const auto [dirCase, target, bEarlierFile] = GetParam();
    const std::string name = FixedName(target);

    const std::unique_ptr<sandbox::BlockDevice> dev = SetScene(target);
    // Root's own file (or mount point) from an earlier run: no plant to refuse.
    if (bEarlierFile) {
        if (target == Target::BootMount)
            ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
        else
            sandbox::WriteFile(name, kPlantedText, 0644);
    }
    ASSERT_EQ(chown("/tmp", dirCase.owner, dirCase.group), 0);
    ASSERT_EQ(chmod("/tmp", dirCase.mode), 0);
    const size_t logFrom = sandbox::Syslog().size();

    const std::string answer = CallTarget(target);

    if (!dirCase.refused) {
        EXPECT_EQ(answer, target == Target::BootMount ? "0 sem=0" : Success(target));
        return;
    }
    EXPECT_EQ(answer, Refused(target));
    EXPECT_TRUE(sandbox::SyslogHas(name + ": refused to use the fixed name", logFrom))
        << "the refusal was not logged";
    struct stat st;
    if (target == Target::BootMount) {
        // The mount point is made by its command before the check; nothing is mounted there.
        EXPECT_FALSE(AnythingMountedFrom("/dev/qeltboot2"));
    } else if (!bEarlierFile) {
        EXPECT_NE(lstat(name.c_str(), &st), 0) << "something was made at " << name;
    } else {
        EXPECT_EQ(sandbox::ReadFile(name), kPlantedText);
    }
}

const OpenDirCase kOpenDirs[] = {
    {"Mode0777", 0777, 0, 0, true},
    {"GroupWritableByUsers", 0770, 0, 1000, true},
    // Root's own group may be anyone's by an ACL, whose mask these bits then are.
    {"GroupWritableByRootsGroup", 0775, 0, 0, true},
    {"OwnedByAnotherUser", 0755, 1000, 1000, true},
    {"StickyMode1777", 01777, 0, 0, false},
    {"StickyGroupWritable", 01770, 0, 1000, false},
    // Its owner may rename anything there, sticky bit or not.
    {"StickyOfAnotherUser", 01777, 1000, 1000, true},
};

INSTANTIATE_TEST_SUITE_P(
    Cases, FixedNameInOpenDir,
    ::testing::Combine(::testing::ValuesIn(kOpenDirs),
                       ::testing::Values(Target::Progress, Target::Message, Target::KeyValueMessage,
                                         Target::ErrorLog, Target::ChecksumScratch,
                                         Target::BootMount),
                       ::testing::Bool()),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + "_" +
               TargetName(std::get<1>(info.param)) +
               (std::get<2>(info.param) ? "_EarlierFile" : "_Nothing");
    });

// A fixed directory, such as a mount point, is used only when no one else may write it: judged by
// its own owner and mode, and in a directory others may add entries to only one of our own.
struct FixedDirCase {
    const char *name;
    mode_t parentMode; // of root's
    uid_t owner;
    mode_t mode;
    bool fixed;
};

TEST(IsFixedDir, OnlyWhatNoOneElseMayWrite)
{
    SANDBOX_REQUIRED();
    const FixedDirCase cases[] = {
        {"Mode0755", 0755, 0, 0755, true},
        {"Mode0700", 0755, 0, 0700, true},
        {"Mode0777", 0755, 0, 0777, false},
        {"Mode0775", 0755, 0, 0775, false},
        {"OthersWrite0757", 0755, 0, 0757, false},
        {"Sticky01777", 0755, 0, 01777, false},
        {"OfAnotherUser", 0755, kNobody, 0755, false},
        {"InStickyParentMode0755", 01777, 0, 0755, true},
        {"InStickyParentMode0777", 01777, 0, 0777, false},
        {"InStickyParentMode0775", 01777, 0, 0775, false},
        {"InStickyParentOfAnotherUser", 01777, kNobody, 0755, false},
        // There no check holds until the name is used.
        {"InOpenParentMode0755", 0777, 0, 0755, false},
    };
    for (const FixedDirCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string parent = std::string("/volume1/") + c.name, dir = parent + "/mnt";
        ASSERT_TRUE(std::filesystem::create_directories(dir));
        sandbox::SetOwnerAndMode(parent, 0, 0, c.parentMode);
        sandbox::SetOwnerAndMode(dir, c.owner, c.owner, c.mode);
        EXPECT_EQ(kit::IsFixedDir(dir.c_str()), c.fixed);
    }
}

// The kernel's file systems whose files call themselves regular yet may block or never end are
// named by the magic numbers the kernel's headers give them (configfs keeps its own private);
// the file systems a patch may sit on are not.
TEST(KernelFsName, NamesEachOfTheKernelsOwnFileSystems)
{
    struct Row {
        unsigned long magic;
        const char *name;
    };
    // clang-format off
    const Row rows[] = {
        {PROC_SUPER_MAGIC, "procfs"},       {SYSFS_MAGIC, "sysfs"},
        {TRACEFS_MAGIC, "tracefs"},         {DEBUGFS_MAGIC, "debugfs"},
        {0x62656570, "configfs"},           {SECURITYFS_MAGIC, "securityfs"},
        {CGROUP_SUPER_MAGIC, "cgroup"},     {CGROUP2_SUPER_MAGIC, "cgroup2"},
        {PSTOREFS_MAGIC, "pstore"},         {EFIVARFS_MAGIC, "efivarfs"},
        {BPF_FS_MAGIC, "bpf"},
        {TMPFS_MAGIC, nullptr},             {EXT2_SUPER_MAGIC, nullptr},
        {MSDOS_SUPER_MAGIC, nullptr},       {0, nullptr},
    };
    // clang-format on
    for (const Row &row : rows) {
        SCOPED_TRACE(row.magic);
        struct statfs fs = {};
        fs.f_type = static_cast<decltype(fs.f_type)>(row.magic);
        const char *name = kit::KernelFsName(fs);
        EXPECT_STREQ(name, row.name);
    }
}

// Making way for a staged name or backup directory in such a directory: neither root's earlier
// file nor its directory there is removed, since a check made there cannot hold.
TEST(ClearFixedNameInGroupWritableDir, RemovesNothing)
{
    SANDBOX_REQUIRED();
    sandbox::WriteFile("/tmp/earlier", kPlantedText, 0644);
    ASSERT_EQ(mkdir("/tmp/earlier.d", 0755), 0);
    for (const mode_t mode : {0775, 01775}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod("/tmp", mode), 0);
        const int want = mode & S_ISVTX ? 0 : -1;
        errno = 0;
        EXPECT_EQ(kit::ClearFixedName("/tmp/earlier", false), want);
        EXPECT_EQ(kit::ClearFixedName("/tmp/earlier.d", true), want);
        if (want != 0) {
            EXPECT_EQ(errno, EPERM);
        }
        EXPECT_EQ(sandbox::ReadFile("/tmp/earlier"), kPlantedText);
        struct stat st;
        EXPECT_EQ(lstat("/tmp/earlier.d", &st), 0);
    }
}

} // namespace
