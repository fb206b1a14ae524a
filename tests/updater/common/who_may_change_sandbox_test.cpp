// What a directory's default ACL hands on to what is made in it: any entry but the owner's that
// writes (through the mask, where there is one) makes it a directory others write in, whatever
// the directory's own mode or access ACL says. Set by the kernel's own attribute, which checks
// the form, on a directory of the sandbox.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

// The kit's own helpers are not part of a public header.
#include "../../../kit/kit_who_may_change.hpp"
#include "child.hpp"
#include "sandbox.hpp"

namespace {

using sandbox::AclEntry;
constexpr uint16_t kUserObj = sandbox::kAclUserObj, kNamedUser = sandbox::kAclUser,
                   kGroupObj = sandbox::kAclGroupObj, kNamedGroup = sandbox::kAclGroup,
                   kMask = sandbox::kAclMask, kOther = sandbox::kAclOther;
constexpr uint32_t kNoId = sandbox::kAclNoId;
constexpr uint32_t kUser = 1000; // a local user of the appliance, not root

struct DefaultAclCase {
    const char *name;
    std::vector<AclEntry> acl; // none set when empty
    bool othersWrite;
    bool accessAcl = false; // the directory's own ACL lets the local user write
};

void PrintTo(const DefaultAclCase &c, std::ostream *os)
{
    *os << c.name;
}

class DefaultAcl : public ::testing::TestWithParam<DefaultAclCase> {};

TEST_P(DefaultAcl, TellsWhetherOthersWriteWhatIsMadeThere)
{
    SANDBOX_REQUIRED();
    const DefaultAclCase &c = GetParam();
    const std::string dir = "/volume1/acl";
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    if (c.accessAcl)
        sandbox::GrantUserAcl(dir, kUser);
    if (!c.acl.empty())
        sandbox::SetDefaultAcl(dir, c.acl);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const char *why = kit::WhyDefaultAclLetsOthersWrite(fd);
    close(fd);
    EXPECT_EQ(why, c.othersWrite ? kit::kDefaultAclLetsOthersWrite : nullptr)
        << (why ? why : "nothing");
}

// rwx = 7, r-x = 5, -w- = 2.
const DefaultAclCase kDefaultAclCases[] = {
    {"None", {}, false},
    {"NoneUnderAnAccessAclThatLetsAUserWrite", {}, false, true},
    {"Plain", {{kUserObj, 7, kNoId}, {kGroupObj, 5, kNoId}, {kOther, 5, kNoId}}, false},
    // Without a mask the owning group's entry is its own.
    {"OwningGroupWrites", {{kUserObj, 7, kNoId}, {kGroupObj, 7, kNoId}, {kOther, 5, kNoId}}, true},
    {"OthersWriteOnly", {{kUserObj, 7, kNoId}, {kGroupObj, 5, kNoId}, {kOther, 2, kNoId}}, true},
    // The mask limits named entries and groups, never others.
    {"OthersWriteUnderAReadOnlyMask",
     {{kUserObj, 7, kNoId},
      {kNamedUser, 5, kUser},
      {kGroupObj, 5, kNoId},
      {kMask, 5, kNoId},
      {kOther, 7, kNoId}},
     true},
    {"NamedUserThroughMask",
     {{kUserObj, 7, kNoId},
      {kNamedUser, 7, kUser},
      {kGroupObj, 5, kNoId},
      {kMask, 7, kNoId},
      {kOther, 5, kNoId}},
     true},
    {"NamedUserMaskedOut",
     {{kUserObj, 7, kNoId},
      {kNamedUser, 7, kUser},
      {kGroupObj, 5, kNoId},
      {kMask, 5, kNoId},
      {kOther, 5, kNoId}},
     false},
    // Ids are 32 bits: 65536 is a user like any other, not root.
    {"NamedUserPast16Bits",
     {{kUserObj, 7, kNoId},
      {kNamedUser, 7, 65536},
      {kGroupObj, 5, kNoId},
      {kMask, 7, kNoId},
      {kOther, 5, kNoId}},
     true},
    {"NamedRoot",
     {{kUserObj, 7, kNoId},
      {kNamedUser, 7, 0},
      {kGroupObj, 5, kNoId},
      {kMask, 7, kNoId},
      {kOther, 5, kNoId}},
     false},
    // The mask's write alone lets no one write.
    {"MaskWritesOnly",
     {{kUserObj, 7, kNoId},
      {kNamedUser, 5, kUser},
      {kGroupObj, 5, kNoId},
      {kMask, 7, kNoId},
      {kOther, 5, kNoId}},
     false},
    {"NamedGroupThroughMask",
     {{kUserObj, 7, kNoId},
      {kGroupObj, 5, kNoId},
      {kNamedGroup, 2, kUser},
      {kMask, 7, kNoId},
      {kOther, 5, kNoId}},
     true},
    {"NamedGroupMaskedOut",
     {{kUserObj, 7, kNoId},
      {kGroupObj, 5, kNoId},
      {kNamedGroup, 7, kUser},
      {kMask, 5, kNoId},
      {kOther, 5, kNoId}},
     false},
    {"OwningGroupThroughMask",
     {{kUserObj, 7, kNoId},
      {kNamedUser, 5, kUser},
      {kGroupObj, 7, kNoId},
      {kMask, 7, kNoId},
      {kOther, 5, kNoId}},
     true},
    {"OwningGroupMaskedOut",
     {{kUserObj, 7, kNoId},
      {kNamedUser, 5, kUser},
      {kGroupObj, 7, kNoId},
      {kMask, 5, kNoId},
      {kOther, 5, kNoId}},
     false},
    // Root's named entry is the owner's own, but another's after it still counts.
    {"NamedRootThenAUser",
     {{kUserObj, 7, kNoId},
      {kNamedUser, 7, 0},
      {kNamedUser, 7, kUser},
      {kGroupObj, 5, kNoId},
      {kMask, 7, kNoId},
      {kOther, 5, kNoId}},
     true},
};

INSTANTIATE_TEST_SUITE_P(Kit, DefaultAcl, ::testing::ValuesIn(kDefaultAclCases),
                         [](const auto &info) { return std::string(info.param.name); });

// From here on every fgetxattr of this process fails with `err`, by a seccomp filter; 0, or why
// the filter could not be set.
int FailFgetxattr(int err)
{
#if defined(__x86_64__)
    constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
    constexpr uint32_t kArch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
    constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && !defined(__ARMEB__)
    constexpr uint32_t kArch = AUDIT_ARCH_ARM;
#else
    constexpr uint32_t kArch = 0; // no filter below matches: the probe tells
#endif
    // The number is this architecture's only: a call of another one passes.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fgetxattr, 0, 1),
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog = {static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)
        return errno;
    return 0;
}

// Only "no such attribute" and "no ACLs on this file system" mean that there is no default
// ACL; any other failure to read it leaves the directory unjudged, here one whose ACL would
// let a user write.
struct ReadErrorCase {
    const char *name;
    int err;
    const char *why; // kit's answer
};

void PrintTo(const ReadErrorCase &c, std::ostream *os)
{
    *os << c.name;
}

class DefaultAclReadError : public ::testing::TestWithParam<ReadErrorCase> {};

TEST_P(DefaultAclReadError, CountsAsNoAclOnlyWhenThereIsNone)
{
    SANDBOX_REQUIRED();
    SKIP_UNDER_QEMU_USER("the emulator sets no seccomp filter of the guest's");
    const ReadErrorCase &c = GetParam();
    const std::string dir = "/volume1/acl";
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    sandbox::SetDefaultAcl(dir, sandbox::UserWritesAcl(kUser));
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    // The filter stays with the child.
    const std::string answer = testkit::InChild([&]() -> std::string {
        if (const int failed = FailFgetxattr(c.err))
            return std::string("no filter: ") + std::strerror(failed);
        if (fgetxattr(fd, "system.posix_acl_default", nullptr, 0) >= 0 || errno != c.err)
            return "the filter let fgetxattr through";
        const char *why = kit::WhyDefaultAclLetsOthersWrite(fd);
        return why ? why : "nothing";
    });
    close(fd);
    EXPECT_EQ(answer, c.why);
}

const ReadErrorCase kReadErrorCases[] = {
    {"Io", EIO, kit::kDefaultAclUnreadable},
    {"Denied", EACCES, kit::kDefaultAclUnreadable},
    {"NoMemory", ENOMEM, kit::kDefaultAclUnreadable},
    {"NoAttribute", ENODATA, "nothing"},
    {"NoAclsOnTheFileSystem", EOPNOTSUPP, "nothing"},
};

INSTANTIATE_TEST_SUITE_P(Kit, DefaultAclReadError, ::testing::ValuesIn(kReadErrorCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
