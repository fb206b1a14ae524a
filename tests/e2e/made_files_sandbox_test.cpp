// What the run makes for itself and who else may write it: the boot files' backup directory on
// the volume, which an earlier run or another user may have left open, and the files in /tmp and
// /var/log, whose directories may hand write on new files to a local user by a default ACL. A
// process of that user races every run; each run is bounded, so that an updater that waits for
// good fails its case instead of hanging the suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <map>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "full_update_fixture.hpp"

namespace {

using e2e::FullUpdate;
using e2e::kPatch;
using e2e::kRunBound;
using e2e::Model;
using e2e::ModelName;
using e2e::Octal;
using sandbox::SetOwnerAndMode;
namespace fs = std::filesystem;

constexpr uid_t kUser = 1000; // a local user of the appliance, not root
constexpr const char *kBackupDir = "/volume1/qeltb@ckup";
constexpr const char *kSecret = "/etc/rootonly/secret";

// A process of the local user, started before the run and stopped after it. Each round it calls
// `step` with the index of every name; what the step reports counts for that name. Its rounds
// count as well: a racer that never ran, or gave up early, raced nothing.
class UserRacer {
  public:
    static constexpr size_t kMaxNames = 16;

    UserRacer(std::vector<std::string> names, std::function<bool(size_t, const char *)> step)
        : names_(std::move(names)), step_(std::move(step))
    {
        void *shared = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED)
            throw std::runtime_error("mmap for the racer");
        shared_ = new (shared) Shared();
    }
    ~UserRacer()
    {
        if (pid_ > 0) {
            (void)kill(pid_, SIGKILL);
            (void)waitpid(pid_, nullptr, 0);
        }
        munmap(shared_, sizeof(Shared));
    }
    UserRacer(const UserRacer &) = delete;
    UserRacer &operator=(const UserRacer &) = delete;

    void Start()
    {
        ASSERT_LE(names_.size(), kMaxNames);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0)
                _exit(1);
            for (;;) {
                for (size_t i = 0; i < names_.size(); ++i)
                    if (step_(i, names_[i].c_str()))
                        shared_->hits[i].fetch_add(1);
                shared_->rounds.fetch_add(1);
            }
        }
        WaitRounds(1);
    }

    // Lets it take two more rounds over what the run left, then stops it; it must still have
    // been racing.
    void Stop()
    {
        if (pid_ <= 0)
            return;
        WaitRounds(shared_->rounds.load() + 2);
        ASSERT_EQ(kill(pid_, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
        pid_ = -1;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the racer ended on its own, status " << status;
    }

    // Every name the step reported for, with its count.
    std::map<std::string, unsigned long> Hits() const
    {
        std::map<std::string, unsigned long> hits;
        for (size_t i = 0; i < names_.size(); ++i)
            if (unsigned long n = shared_->hits[i].load())
                hits[names_[i]] = n;
        return hits;
    }

  private:
    struct Shared {
        std::atomic<unsigned long> rounds{0};
        std::atomic<unsigned long> hits[kMaxNames] = {};
    };

    void WaitRounds(unsigned long rounds)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (shared_->rounds.load() < rounds) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the racer does not race";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::vector<std::string> names_;
    std::function<bool(size_t, const char *)> step_;
    Shared *shared_ = nullptr;
    pid_t pid_ = -1;
};

class BoundedUpdate : public FullUpdate {
  protected:
    // The whole checksum list without the ramdisk's lines: the boot-file install fails at the
    // ramdisk after the kernel went in, and the restore runs.
    static void DropRamdiskLines()
    {
        const std::string list = std::string(kPatch) + "/checksum.qelt";
        std::string kept;
        std::istringstream in(sandbox::ReadFile(list));
        for (std::string line; std::getline(in, line);)
            if (line.find("rd.") == std::string::npos)
                kept += line + "\n";
        sandbox::WriteFile(list, kept);
    }
};

// ---- The boot files' backup directory -------------------------------------------------------

// What an earlier run or another user left at the backup directory's name on a volume root only
// root may write: a directory of that owner and mode, with a file of the user's in it, and maybe
// the user's link at the kernel's backup name to a file of root's the user may not read.
struct LeftCase {
    const char *name;
    Model model;
    uid_t owner;
    mode_t mode;
    bool link;
};

void PrintTo(const LeftCase &c, std::ostream *os)
{
    *os << c.name << " on " << ModelName(c.model);
}

class LeftBackupDir : public BoundedUpdate, public ::testing::WithParamInterface<LeftCase> {};

// The user swaps each backup of root's it can reach for a link to root's secret, and once the
// backups have begun, plants that link at every backup name not yet there: a restore that copied
// through it would put the secret on the boot partition, a backup that copied through it would
// overwrite the secret.
bool PlantLinkToSecret(size_t i, const char *path)
{
    static bool bBackupsBegun = false; // the racer's own, after the fork
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT && bBackupsBegun && symlink(kSecret, path) == 0;
    if (!S_ISREG(st.st_mode) || st.st_uid != 0)
        return false;
    bBackupsBegun = true;
    char aside[128];
    std::snprintf(aside, sizeof aside, "%s/.aside.%zu", kBackupDir, i);
    return rename(path, aside) == 0 && symlink(kSecret, path) == 0;
}

TEST_P(LeftBackupDir, IsMadeAfreshAndRestoresTheBootFiles)
{
    const LeftCase &c = GetParam();
    Appliance(c.model);
    Patch();
    DropRamdiskLines();
    ASSERT_EQ(chmod("/volume1", 0755), 0);
    sandbox::WriteFile(kSecret, "root's secret", 0600);
    ASSERT_EQ(chmod("/etc/rootonly", 0700), 0);
    ASSERT_TRUE(fs::create_directory(kBackupDir));
    sandbox::WriteFile(std::string(kBackupDir) + "/planted", "theirs");
    ASSERT_EQ(chown((std::string(kBackupDir) + "/planted").c_str(), kUser, kUser), 0);
    if (c.link) {
        const std::string at = std::string(kBackupDir) + "/zImage";
        ASSERT_EQ(symlink(kSecret, at.c_str()), 0);
        ASSERT_EQ(lchown(at.c_str(), kUser, kUser), 0);
    }
    ASSERT_EQ(chown(kBackupDir, c.owner, c.owner), 0);
    ASSERT_EQ(chmod(kBackupDir, c.mode), 0);
    const std::map<std::string, std::string> bootBefore = BootFiles();

    UserRacer racer({std::string(kBackupDir) + "/zImage", std::string(kBackupDir) + "/rd.gz",
                     std::string(kBackupDir) + "/vendor"},
                    PlantLinkToSecret);
    racer.Start();
    if (HasFatalFailure())
        return;
    sandbox::RunResult r = BoundedRun();
    racer.Stop();

    ASSERT_TRUE(r.exited) << "no end within " << kRunBound << " s";
    EXPECT_EQ(r.exitCode, 16) << r.err;
    EXPECT_EQ(Progress(), Record('P', -16));
    EXPECT_EQ(racer.Hits(), (std::map<std::string, unsigned long>{}));
    EXPECT_TRUE(sandbox::ReadFile(kSecret) == "root's secret") << "the secret was overwritten";
    // Compared whole, not printed: the images are binary.
    EXPECT_TRUE(BootFiles() == bootBefore) << "the boot files are not restored";

    struct stat st;
    ASSERT_EQ(lstat(kBackupDir, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << Octal(st.st_mode);
    EXPECT_FALSE(fs::exists(fs::symlink_status(std::string(kBackupDir) + "/planted")));
    const std::string backup = std::string(kBackupDir) + "/zImage";
    ASSERT_EQ(lstat(backup.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0) << "the kernel's backup is not root's file";
    EXPECT_TRUE(sandbox::ReadFile(backup) == oldBoot_.zImage) << "the backup is not the old zImage";
    ExpectFlashUntouched();
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, LeftBackupDir,
    ::testing::Values(LeftCase{"OpenToAll", Model::Emmc, 0, 0777, false},
                      LeftCase{"OpenToAll", Model::BootDevice, 0, 0777, false},
                      LeftCase{"OpenToAllWithLink", Model::Emmc, 0, 0777, true},
                      LeftCase{"OpenToAllWithLink", Model::BootDevice, 0, 0777, true},
                      LeftCase{"OfTheUserWithLink", Model::Emmc, kUser, 0755, true}),
    [](const auto &info) {
        return std::string(info.param.name) + "_" + ModelName(info.param.model);
    });

// ---- Files made in /tmp and /var/log under a default ACL -----------------------------------

// Every fixed name the run may make in the two directories; the user tries each of them.
const std::vector<std::string> kFixedNames = {
    "/tmp/update.progress",      "/tmp/update.message",    "/tmp/customized_reason",
    "/var/log/qeltupdate.log",   "/tmp/checksum.qelt.tmp", "/tmp/cksum.tmp",
    "/tmp/checksum.qelt.recover"};

// The user opens the name for writing, as it stands and without making it.
bool OpensForWriting(size_t, const char *path)
{
    const int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// One run under the default ACLs: its arguments and fault, its code and record, what it must
// have made, and what -p answers.
struct AclCase {
    const char *name;
    Model model;
    std::vector<std::string> args;
    std::function<void(FullUpdate &)> fault;
    int code;
    std::string progress; // "" when the run writes no progress record
    std::vector<std::string> made;
    const char *result = nullptr; // /tmp/customized_reason
};

void PrintTo(const AclCase &c, std::ostream *os)
{
    *os << c.name;
}

class DefaultAclForAUser : public BoundedUpdate, public ::testing::WithParamInterface<AclCase> {};

TEST_P(DefaultAclForAUser, LetsTheUserWriteNothingTheRunMakes)
{
    const AclCase &c = GetParam();
    Appliance(c.model);
    Patch();
    if (c.fault)
        c.fault(*this);
    sandbox::SetDefaultAcl("/tmp", sandbox::UserWritesAcl(kUser));
    sandbox::SetDefaultAcl("/var/log", sandbox::UserWritesAcl(kUser));
    if (HasFatalFailure())
        return;

    UserRacer racer(kFixedNames, OpensForWriting);
    racer.Start();
    if (HasFatalFailure())
        return;
    sandbox::RunResult r = BoundedRun(c.args);
    racer.Stop();

    ASSERT_TRUE(r.exited) << "no end within " << kRunBound << " s";
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    if (!c.progress.empty()) {
        EXPECT_EQ(Progress(), c.progress);
    }
    if (c.result) {
        EXPECT_EQ(sandbox::ReadFile("/tmp/customized_reason"), c.result);
    }
    // Neither during the run nor after it, when the racer tried what the run left.
    EXPECT_EQ(racer.Hits(), (std::map<std::string, unsigned long>{}));
    // What the user's write would go through: the ACL's mask in the group bits.
    for (const std::string &path : c.made) {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path << " was not made";
        EXPECT_EQ(st.st_uid, 0u) << path;
        EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u)
            << path << " has mode " << Octal(st.st_mode);
    }
    ExpectNothingLeft();
}

const AclCase kAclCases[] = {
    {"FlashUpdate",
     Model::Flash,
     {},
     {},
     0,
     "R:0:",
     {"/tmp/update.progress", "/var/log/qeltupdate.log"}},
    // The boot partition's mount point is made in /tmp too.
    {"EmmcUpdate",
     Model::Emmc,
     {},
     {},
     0,
     "R:0:",
     {"/tmp/update.progress", "/var/log/qeltupdate.log", "/tmp/bootmnt"}},
    {"BootDeviceUpdate",
     Model::BootDevice,
     {},
     {},
     0,
     "R:0:",
     {"/tmp/update.progress", "/var/log/qeltupdate.log", "/tmp/bootmnt"}},
    // A group update on eMMC has /tmp for its volume, whose default ACL is no concern of the run.
    {"EmmcGroupUpdate",
     Model::Emmc,
     {"-g"},
     {},
     0,
     "R:0:",
     {"/tmp/update.progress", "/var/log/qeltupdate.log", "/tmp/bootmnt"}},
    // A refusal that tells the user why in the message file.
    {"ReservationRefused",
     Model::Flash,
     {},
     [](FullUpdate &t) { t.sim_->FailRequest("DRIVERBUFFER", "*", 1, EINVAL); },
     23,
     "A:-23:",
     {"/tmp/update.progress", "/tmp/update.message", "/var/log/qeltupdate.log"}},
    // The pre-check takes its own answer file for its own and completes it.
    {"PreCheck",
     Model::Flash,
     {"-p"},
     [](FullUpdate &) {
         sandbox::WriteFile(std::string(kPatch) + "/texts/enu/strings",
                            "not_enough_version=\"Update to %s first.\"\n");
     },
     0,
     "",
     {"/tmp/customized_reason", "/var/log/qeltupdate.log"},
     "can_continue=yes\nreason=\n"},
};

INSTANTIATE_TEST_SUITE_P(TmpAndVarLog, DefaultAclForAUser, ::testing::ValuesIn(kAclCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- What the run makes on a volume root only root may write --------------------------------

// Every entry below `dir` (not `dir` itself) whose owner is `uid`, by path.
std::vector<std::string> EntriesOf(const std::string &dir, uid_t uid)
{
    std::vector<std::string> found;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        struct stat st;
        if (lstat(e.path().c_str(), &st) == 0 && st.st_uid == uid)
            found.push_back(e.path().string());
    }
    return found;
}

// A suite name of its own: gtest takes one fixture class per name, and the trust tests in this
// program already have a BoundedUpdate.
class MadeAfresh : public BoundedUpdate {};

// A file (or, with bDir, a directory) of root's that no one else may write.
void ExpectRootsAlone(const std::string &path, bool bDir)
{
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(bDir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode), true) << path;
    EXPECT_EQ(st.st_uid, 0u) << path;
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << path << " has mode " << Octal(st.st_mode);
}

// A root's list left open to all by an earlier run: a user may have opened it for writing then
// and still hold it. The staged list is a new file, which that descriptor does not reach.
TEST_F(MadeAfresh, LeftoverListOpenToAllIsReplacedNotRewritten)
{
    Appliance(Model::Flash);
    Patch();
    SetOwnerAndMode("/volume1", 0, 0, 0755);
    const std::string list = "/volume1/checksum.qelt";
    sandbox::WriteFile(list, "an earlier run's list\n");
    SetOwnerAndMode(list, 0, 0, 0666);
    const int held = open(list.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);

    sandbox::RunResult r = BoundedRun();
    ASSERT_TRUE(r.exited) << "no end within " << kRunBound << " s";
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ExpectRootsAlone(list, false);
    const std::string staged = sandbox::ReadFile(list);
    const std::string theirs = "their line\n";
    EXPECT_EQ(write(held, theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
    close(held);
    EXPECT_EQ(sandbox::ReadFile(list), staged);
    EXPECT_EQ(std::count(staged.begin(), staged.end(), '\n'), 1) << staged;
    EXPECT_NE(staged.find("QeltUpgrade.tar"), std::string::npos) << staged;
    EXPECT_EQ(QLIBCChecksumVerifyDir("/volume1"), 0);
    ExpectNewFlash();
    ExpectNothingLeft();
}

// A root's link at the backup directory's name, to a directory of root's in a home of the local
// user: once the backups are in it, the user puts a directory of their own in its place, with
// their kernel and ramdisk. The failed flash patch restores the boot files from backups the user
// could not reach, and nothing of the run lands in their home.
constexpr const char *kHome = "/home/user";
constexpr const char *kTheirKernel = "their kernel";

bool PlantTheirBootFiles(size_t, const char *dir)
{
    struct stat st;
    if (lstat(dir, &st) != 0)
        return false;
    bool bReached = false;
    if (st.st_uid != kUser) {
        const std::string kernel = std::string(dir) + "/zImage";
        if (lstat(kernel.c_str(), &st) != 0)
            return false;               // no backup in it yet
        static unsigned long aside = 0; // the racer's own, after the fork
        const std::string to = std::string(dir) + ".aside." + std::to_string(aside++);
        if (rename(dir, to.c_str()) != 0 || mkdir(dir, 0755) != 0)
            return false;
        bReached = true;
    }
    for (const char *name : {"zImage", "rd.gz"}) {
        const std::string at = std::string(dir) + "/" + name, next = at + ".next";
        bReached = bReached || (lstat(at.c_str(), &st) == 0 && st.st_uid != kUser);
        const int fd = open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            continue;
        (void)!write(fd, kTheirKernel, std::strlen(kTheirKernel));
        close(fd);
        (void)rename(next.c_str(), at.c_str());
    }
    return bReached;
}

TEST_F(MadeAfresh, BackupDirLinkIntoAUsersHomeIsNeverFollowed)
{
    Appliance(Model::Emmc);
    Patch();
    sim_->FailRequest("FISENTRY", "*", 2, EIO); // the flash patch fails after the boot files
    SetOwnerAndMode("/volume1", 0, 0, 0755);
    const std::string bk = std::string(kHome) + "/bk";
    ASSERT_TRUE(fs::create_directories(bk));
    SetOwnerAndMode("/home", 0, 0, 0755);
    SetOwnerAndMode(kHome, kUser, kUser, 0755);
    SetOwnerAndMode(bk, 0, 0, 0755);
    ASSERT_EQ(symlink(bk.c_str(), kBackupDir), 0);
    const std::map<std::string, std::string> bootBefore = BootFiles();

    UserRacer racer({bk}, PlantTheirBootFiles);
    racer.Start();
    if (HasFatalFailure())
        return;
    sandbox::RunResult r = BoundedRun();
    racer.Stop();

    ASSERT_TRUE(r.exited) << "no end within " << kRunBound << " s";
    EXPECT_EQ(r.exitCode, 20) << r.err;
    EXPECT_EQ(Progress(), Record('P', -20));
    const std::map<std::string, std::string> bootAfter = BootFiles();
    for (const char *name : {"zImage", "rd.gz", "vendor"}) {
        const auto before = bootBefore.find(name), after = bootAfter.find(name);
        ASSERT_NE(before, bootBefore.end()) << name;
        EXPECT_TRUE(after != bootAfter.end() && after->second == before->second)
            << name << " is not the old one";
    }
    EXPECT_EQ(racer.Hits(), (std::map<std::string, unsigned long>{}))
        << "the run copied into the user's home";
    std::vector<std::string> roots = EntriesOf(kHome, 0);
    std::erase_if(roots, [&](const std::string &path) { return path == bk; });
    EXPECT_EQ(roots, std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(bk));
    ExpectRootsAlone(kBackupDir, true);
    ExpectFlashUntouched();
    ExpectNothingLeft();
}

// A root's backup directory left open to all, with a root's subdirectory as open, which the user
// keeps adding entries to: it is emptied and made again, only root's.
bool AddsAnEntry(size_t, const char *dir)
{
    static unsigned long n = 0; // the racer's own, after the fork
    const std::string at = std::string(dir) + "/theirs." + std::to_string(n++);
    const int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

struct ModelCase {
    Model model;
};

void PrintTo(const ModelCase &c, std::ostream *os)
{
    *os << ModelName(c.model);
}

class OpenBackupDirFilledByAUser : public BoundedUpdate,
                                   public ::testing::WithParamInterface<ModelCase> {};

TEST_P(OpenBackupDirFilledByAUser, IsEmptiedAndMadeOnlyRoots)
{
    Appliance(GetParam().model);
    Patch();
    SetOwnerAndMode("/volume1", 0, 0, 0755);
    const std::string sub = std::string(kBackupDir) + "/sub";
    ASSERT_TRUE(fs::create_directories(sub));
    SetOwnerAndMode(kBackupDir, 0, 0, 0777);
    SetOwnerAndMode(sub, 0, 0, 0777);

    UserRacer racer({kBackupDir, sub}, AddsAnEntry);
    racer.Start();
    if (HasFatalFailure())
        return;
    sandbox::RunResult r = BoundedRun();
    racer.Stop();

    ASSERT_TRUE(r.exited) << "no end within " << kRunBound << " s";
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Progress(), Record('R', 0));
    ExpectRootsAlone(kBackupDir, true);
    EXPECT_EQ(EntriesOf(kBackupDir, kUser), std::vector<std::string>{});
    EXPECT_TRUE(sandbox::ReadFile(std::string(kBackupDir) + "/zImage") == oldBoot_.zImage)
        << "the backup is not the old zImage";
    EXPECT_TRUE(BootFile("zImage") == new_.zImage) << "the new zImage is not installed";
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Models, OpenBackupDirFilledByAUser,
                         ::testing::Values(ModelCase{Model::BootDevice}, ModelCase{Model::Emmc}),
                         [](const auto &info) { return std::string(ModelName(info.param.model)); });

// ---- Root's boot mount point left open ------------------------------------------------------

// An earlier mkdir under a default ACL, or an operator, left root's mount point writable by
// others: the run closes it and mounts the boot partition there.
struct MountPointCase {
    Model model;
    mode_t mode;
};

void PrintTo(const MountPointCase &c, std::ostream *os)
{
    *os << ModelName(c.model) << " " << Octal(c.mode);
}

class OpenMountPoint : public BoundedUpdate,
                       public ::testing::WithParamInterface<MountPointCase> {};

TEST_P(OpenMountPoint, IsClosedAndUsed)
{
    Appliance(GetParam().model);
    Patch();
    ASSERT_TRUE(fs::create_directory("/tmp/bootmnt"));
    SetOwnerAndMode("/tmp/bootmnt", 0, 0, GetParam().mode);

    sandbox::RunResult r = BoundedRun();
    ASSERT_TRUE(r.exited) << "no end within " << kRunBound << " s";
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Progress(), Record('R', 0));
    EXPECT_TRUE(BootFile("zImage") == new_.zImage) << "the new zImage is not installed";
    EXPECT_TRUE(BootFile("rd.bin") == new_.rd) << "the new ramdisk is not installed";
    struct stat st;
    ASSERT_EQ(lstat("/tmp/bootmnt", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(Octal(st.st_mode), "0755");
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Modes, OpenMountPoint,
                         ::testing::Values(MountPointCase{Model::Emmc, 0775},
                                           MountPointCase{Model::Emmc, 0777},
                                           MountPointCase{Model::BootDevice, 0775},
                                           MountPointCase{Model::BootDevice, 0777}),
                         [](const auto &info) {
                             return std::string(ModelName(info.param.model)) + "_" +
                                    Octal(info.param.mode);
                         });

// ---- The update log in a /var/log every user may add to -------------------------------------

// What another user put at the log's name in a sticky /var/log of mode 1777: the run writes a
// log of its own, never into theirs nor waiting on a FIFO without a reader. The test keeps a
// descriptor on what they put there when it can read through it.
enum class LogPlant { UsersFile, UsersFifoWithReader, UsersFifo };

std::string LogPlantName(LogPlant plant)
{
    return plant == LogPlant::UsersFile             ? "UsersFile"
           : plant == LogPlant::UsersFifoWithReader ? "UsersFifoWithReader"
                                                    : "UsersFifo";
}

void PrintTo(LogPlant plant, std::ostream *os)
{
    *os << LogPlantName(plant);
}

class UsersUpdateLog : public BoundedUpdate, public ::testing::WithParamInterface<LogPlant> {
  protected:
    void TearDown() override
    {
        if (held_ >= 0)
            close(held_);
        BoundedUpdate::TearDown();
    }
    int held_ = -1;
};

TEST_P(UsersUpdateLog, IsNeitherWrittenNorWaitedOn)
{
    const LogPlant plant = GetParam();
    const char *log = "/var/log/qeltupdate.log";
    Appliance(Model::Flash);
    Patch();
    SetOwnerAndMode("/var/log", 0, 0, 01777);
    const std::string theirs = "their own log\n";
    if (plant == LogPlant::UsersFile) {
        sandbox::WriteFile(log, theirs);
        held_ = open(log, O_RDONLY | O_CLOEXEC);
    } else {
        ASSERT_EQ(mkfifo(log, 0666), 0);
        if (plant == LogPlant::UsersFifoWithReader)
            held_ = open(log, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    SetOwnerAndMode(log, kUser, kUser, 0666);
    ASSERT_TRUE(plant == LogPlant::UsersFifo || held_ >= 0);

    sandbox::RunResult r = BoundedRun();
    ASSERT_TRUE(r.exited) << "no end within " << kRunBound << " s";
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (held_ >= 0) {
        std::string read;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(held_, buf, sizeof buf)) > 0)
            read.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(read, plant == LogPlant::UsersFile ? theirs : "");
    }
    ExpectRootsAlone(log, false);
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(log))); // a FIFO's read would wait
    const std::vector<std::string> lines = UpdateLog();
    EXPECT_EQ(lines.empty() ? "" : lines.back(),
              "Congratulations!! The update has been completed!!");
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Plants, UsersUpdateLog,
                         ::testing::Values(LogPlant::UsersFile, LogPlant::UsersFifoWithReader,
                                           LogPlant::UsersFifo),
                         [](const auto &info) { return LogPlantName(info.param); });

// ---- The System Migration copy under a default ACL on the root partition --------------------

// What an earlier system left at the root partition's /.qelt: the copy's directories, which -a
// later trusts, and what is in them give no one else write, neither by their modes nor by an ACL
// handed down to them.
struct QeltLeftCase {
    const char *name;
    mode_t mode;
    bool userAcl; // a default ACL that lets the local user write what is made in it
};

void PrintTo(const QeltLeftCase &c, std::ostream *os)
{
    *os << c.name;
}

class MigrationCopy : public BoundedUpdate, public ::testing::WithParamInterface<QeltLeftCase> {};

TEST_P(MigrationCopy, GivesNoOneElseWrite)
{
    const QeltLeftCase &c = GetParam();
    Appliance(Model::Flash);
    Patch();
    const std::string look = "/run/rootlook";
    fs::create_directories(look);
    ASSERT_EQ(mount("/dev/sda1", look.c_str(), "ext2", 0, nullptr), 0);
    ASSERT_TRUE(fs::create_directory(look + "/.qelt"));
    SetOwnerAndMode(look + "/.qelt", 0, 0, c.mode);
    if (c.userAcl)
        sandbox::SetDefaultAcl(look + "/.qelt", sandbox::UserWritesAcl(kUser));
    ASSERT_EQ(umount(look.c_str()), 0);
    if (HasFatalFailure())
        return;

    sandbox::RunResult r = BoundedRun();
    ASSERT_TRUE(r.exited) << "no end within " << kRunBound << " s";
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Logged("successfully backup image for System Migration"));

    ASSERT_EQ(mount("/dev/sda1", look.c_str(), "ext2", MS_RDONLY, nullptr), 0);
    const std::string patch = look + "/.qelt/patch";
    struct stat st;
    EXPECT_EQ(lstat(patch.c_str(), &st), 0);
    EXPECT_EQ(Octal(st.st_mode), "0755");
    ExpectRootsAlone(look + "/.qelt", true);
    ExpectRootsAlone(patch, true);
    EXPECT_LT(getxattr(patch.c_str(), "system.posix_acl_default", nullptr, 0), 0)
        << "the copy's directory hands an ACL down";
    for (const auto &e : fs::recursive_directory_iterator(patch)) {
        ExpectRootsAlone(e.path().string(), e.is_directory());
        EXPECT_LT(getxattr(e.path().c_str(), "system.posix_acl_access", nullptr, 0), 0)
            << e.path() << " has an ACL of its own";
    }
    EXPECT_TRUE(sandbox::ReadFile(patch + "/zImage") == new_.zImage) << "zImage not copied";
    umount(look.c_str());
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Leftovers, MigrationCopy,
                         ::testing::Values(QeltLeftCase{"DefaultAclForAUser", 0755, true},
                                           QeltLeftCase{"OpenToAll", 0777, false},
                                           QeltLeftCase{"OpenToAllWithAcl", 0777, true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
