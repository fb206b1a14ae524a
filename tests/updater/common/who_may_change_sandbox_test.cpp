// What a directory's default ACL hands on to what is made in it: any entry but the owner's that
// writes (through the mask, where there is one) makes it a directory others write in, whatever
// the directory's own mode or access ACL says. Set by the kernel's own attribute, which checks
// the form, on a directory of the sandbox.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

// The kit's own helpers are not part of a public header.
#include "../../../kit/kit_who_may_change.hpp"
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

} // namespace
