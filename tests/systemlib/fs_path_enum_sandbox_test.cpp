// Mount-point listing against real mounts, inside the appliance sandbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <syslog.h>
#include <vector>

#include "list_check.hpp"
#include "qelt.h"
#include "sandbox.hpp"
#include "testkit.hpp"

namespace {

// Mounts a 64 KiB tmpfs at target, creating the directory first, and unmounts it on destruction
// only if the mount succeeded. Copying is deleted, so each mount is unmounted once.
class ScopedMount {
  public:
    ScopedMount(const std::string &target, unsigned long flags) : target_(target)
    {
        std::filesystem::create_directories(target);
        ok_ = ::mount("qelt-test", target.c_str(), "tmpfs", flags, "size=64k") == 0;
    }
    ~ScopedMount()
    {
        if (ok_)
            ::umount2(target_.c_str(), 0);
    }
    ScopedMount(const ScopedMount &) = delete;
    ScopedMount &operator=(const ScopedMount &) = delete;
    bool Made() const { return ok_; }

  private:
    std::string target_;
    bool ok_ = false;
};

class MountsSandbox : public ::testing::Test {
  protected:
    void SetUp() override { SANDBOX_REQUIRED(); }
    testkit::TempDir dir_;
};

// Builds a filter from a prefix and an access mask, expects success and returns the listed paths.
std::vector<std::string> Enum(const char *szPrefix, int mask)
{
    testkit::CheckedList list;
    const FS_PATH_FILTER filter = {szPrefix, mask};
    EXPECT_EQ(QELTFSPathEnum(&filter, list.addr()), 0);
    return list.Items();
}

TEST_F(MountsSandbox, PathEnumFiltersByPrefixAndAccess)
{
    const std::string base = dir_.file("volume");
    ScopedMount rw1(base + "1", 0);
    ScopedMount ro2(base + "2", MS_RDONLY);
    ScopedMount rw10(base + "10", 0);
    ASSERT_TRUE(rw1.Made() && ro2.Made() && rw10.Made());

    // The prefix is matched as a plain string, so "volume" followed by 1 or 10 both match. Mask 1
    // keeps read-write mounts, 2 read-only, 0 any and 3 both.
    EXPECT_EQ(Enum(base.c_str(), 1), (std::vector<std::string>{base + "1", base + "10"}));
    EXPECT_EQ(Enum(base.c_str(), 2), (std::vector<std::string>{base + "2"}));
    EXPECT_EQ(Enum(base.c_str(), 0),
              (std::vector<std::string>{base + "1", base + "2", base + "10"}));
    EXPECT_EQ(Enum((base + "1").c_str(), 3), (std::vector<std::string>{base + "1", base + "10"}));

    // Mounted twice: listed twice, in the table's order.
    ScopedMount again(base + "1", MS_RDONLY);
    ASSERT_TRUE(again.Made());
    EXPECT_EQ(Enum((base + "1").c_str(), 0),
              (std::vector<std::string>{base + "1", base + "10", base + "1"}));
}

// A null filter and a null list give -1 and exactly one debug-level line naming fs_path_enum.cpp.
TEST_F(MountsSandbox, BadParameterIsADebugMessage)
{
    const size_t seen = sandbox::Syslog().size();
    EXPECT_EQ(QELTFSPathEnum(nullptr, nullptr), -1);
    const std::vector<sandbox::SyslogLine> lines = sandbox::Syslog();
    ASSERT_EQ(lines.size(), seen + 1);
    const sandbox::SyslogLine &line = lines.back();
    EXPECT_EQ(line.level(), LOG_DEBUG);
    EXPECT_EQ(line.message.rfind("fs_path_enum.cpp:", 0), 0u) << line.message;
    EXPECT_EQ(line.message.substr(line.message.find(' ')), " bad parameter");
}

} // namespace
