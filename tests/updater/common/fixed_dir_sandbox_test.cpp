// Directories the run makes or clears at fixed names: a leftover that others may write is
// removed whole without any of them keeping it by adding entries, and a directory of root's that
// a plain mkdir left open to others is closed before it is used.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <new>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

// The kit's own helpers are not part of a public header.
#include "../../../kit/kit_fixed_name.hpp"
#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using sandbox::SetOwnerAndMode;
constexpr uid_t kUser = 1000; // a local user of the appliance, not root

// A process of the user that holds both directories open and adds entries to them as fast as it
// can, until it is killed; it counts what it made.
class EntryAdder {
  public:
    explicit EntryAdder(std::vector<std::string> dirs)
    {
        void *p = mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::runtime_error("mmap");
        made_ = new (p) std::atomic<long>(0);
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork");
        if (pid_ == 0) {
            (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0)
                _exit(1);
            std::vector<int> fds;
            for (const std::string &dir : dirs)
                fds.push_back(open(dir.c_str(), O_RDONLY | O_DIRECTORY));
            for (long n = 0;; ++n) {
                char name[32];
                std::snprintf(name, sizeof name, "n%ld", n);
                for (int fd : fds) {
                    const int made = openat(fd, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
                    if (made >= 0) {
                        close(made);
                        made_->fetch_add(1);
                    }
                }
            }
        }
    }
    ~EntryAdder()
    {
        (void)kill(pid_, SIGKILL);
        (void)waitpid(pid_, nullptr, 0);
        munmap(made_, sizeof(std::atomic<long>));
    }
    EntryAdder(const EntryAdder &) = delete;
    EntryAdder &operator=(const EntryAdder &) = delete;

    long Made() const { return made_->load(); }

  private:
    std::atomic<long> *made_ = nullptr;
    pid_t pid_ = -1;
};

// A leftover of root's open to all, with an open subdirectory of the user's: while the user adds
// entries to both all along, the tree goes whole, and a link in it is removed, not followed.
TEST(RemoveTree, RemovesWhatOthersKeepAddingTo)
{
    SANDBOX_REQUIRED();
    const std::string left = "/volume1/left", sub = left + "/sub";
    ASSERT_TRUE(fs::create_directories(sub));
    SetOwnerAndMode(left, 0, 0, 0777);
    SetOwnerAndMode(sub, kUser, kUser, 0777);
    sandbox::WriteFile("/etc/rootonly/secret", "root's", 0600);
    ASSERT_EQ(symlink("/etc/rootonly", (left + "/link").c_str()), 0);

    EntryAdder adder({left, sub});
    // Enough entries that emptying them takes as long as the user needs to add more.
    while (adder.Made() < 4000)
        usleep(1000);
    EXPECT_EQ(kit::RemoveTree(left.c_str()), 0) << strerror(errno);
    EXPECT_FALSE(fs::exists(fs::symlink_status(left)));
    EXPECT_EQ(sandbox::ReadFile("/etc/rootonly/secret"), "root's");
}

TEST(RemoveTree, RemovesALinkAndNotWhereItLeads)
{
    SANDBOX_REQUIRED();
    sandbox::WriteFile("/run/kept/file", "kept");
    ASSERT_EQ(symlink("/run/kept", "/volume1/link"), 0);
    EXPECT_EQ(kit::RemoveTree("/volume1/link"), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status("/volume1/link")));
    EXPECT_EQ(sandbox::ReadFile("/run/kept/file"), "kept");
    EXPECT_EQ(kit::RemoveTree("/volume1/none"), 0) << "a missing name is already removed";
}

// What stands at a mount point's or a backup directory's name before it is used.
struct SettleCase {
    const char *name;
    uid_t owner;
    mode_t mode;
    bool userAcl; // a default ACL that lets the user write what is made in it
    mode_t after; // its mode afterwards
    bool aclAfter;
    bool link = false; // a link to that directory stands at the name
};

void PrintTo(const SettleCase &c, std::ostream *os)
{
    *os << c.name;
}

class SettleFixedDir : public ::testing::TestWithParam<SettleCase> {};

TEST_P(SettleFixedDir, ClosesOnlyWhatIsOurs)
{
    SANDBOX_REQUIRED();
    const SettleCase &c = GetParam();
    const std::string dir = c.link ? "/run/real" : "/tmp/bootmnt";
    ASSERT_TRUE(fs::create_directories(dir));
    SetOwnerAndMode(dir, c.owner, c.owner, c.mode);
    if (c.userAcl)
        sandbox::SetDefaultAcl(dir, sandbox::UserWritesAcl(kUser));
    if (c.link) {
        ASSERT_EQ(symlink(dir.c_str(), "/tmp/bootmnt"), 0);
    }

    EXPECT_EQ(kit::SettleFixedDir("/tmp/bootmnt", 0755), 0);
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << st.st_mode;
    EXPECT_EQ(getxattr(dir.c_str(), "system.posix_acl_default", nullptr, 0) >= 0, c.aclAfter);
    // Closed or not, only root's own directory that no one else may write is used.
    EXPECT_EQ(kit::IsFixedDir("/tmp/bootmnt"), !c.link && c.owner == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, SettleFixedDir,
    ::testing::Values(SettleCase{"RootsOwn", 0, 0755, false, 0755, false},
                      SettleCase{"RootsOpenToItsGroup", 0, 0775, false, 0755, false},
                      SettleCase{"RootsOpenToAll", 0, 0777, false, 0755, false},
                      SettleCase{"RootsUnderAUsersDefaultAcl", 0, 0775, true, 0755, false},
                      SettleCase{"UsersOpenToAll", kUser, 0777, true, 0777, true},
                      SettleCase{"LinkToRootsOpenToAll", 0, 0777, true, 0777, true, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A file system already mounted at the name has a root that is not the mount point's: it is
// left as it is.
TEST(SettleFixedDirMounted, LeavesTheMountedRootAlone)
{
    SANDBOX_REQUIRED();
    ASSERT_TRUE(fs::create_directories("/tmp/bootmnt"));
    SetOwnerAndMode("/tmp/bootmnt", 0, 0, 0755);
    ASSERT_EQ(mount("tmpfs", "/tmp/bootmnt", "tmpfs", 0, "mode=0777"), 0) << strerror(errno);
    EXPECT_EQ(kit::SettleFixedDir("/tmp/bootmnt", 0755), 0);
    struct stat st;
    ASSERT_EQ(stat("/tmp/bootmnt", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u) << std::oct << st.st_mode;
    EXPECT_EQ(umount("/tmp/bootmnt"), 0);
}

} // namespace
