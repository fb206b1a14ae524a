// What the run makes for itself and who else may write it: the boot files' backup directory on
// the volume, which an earlier run or another user may have left open, and the files in /tmp and
// /var/log, whose directories may hand write on new files to a local user by a default ACL. A
// process of that user races every run; each run is bounded, so that an updater that waits for
// good fails its case instead of hanging the suite.
#include <gtest/gtest.h>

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

} // namespace
