// Rewrites of a configuration file that is a link. Behind one of them is /dev/zero: a fault that
// wrote, renamed or changed the mode of what the link leads to would change the device node, so
// this runs in the sandbox, whose /dev is its own.
#include <gtest/gtest.h>

#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child.hpp"
#include "qlibc.h"
#include "sandbox.hpp"
#include "testkit.hpp"

namespace {

// Turns a read without end (/dev/zero behind a link) into ENOMEM within the child instead of
// the machine's memory. Not under AddressSanitizer, whose shadow memory would count too.
void BoundMemory()
{
#if !defined(__SANITIZE_ADDRESS__)
    struct rlimit limit = {512u << 20, 512u << 20};
    setrlimit(RLIMIT_DATA, &limit);
#endif
}

// Outside directories that others may write, a link is followed to read the old entries
// (configuration under /etc may be one), but only a regular file is read: a device behind the
// link holds no entries, and /dev/zero would be read until memory ran out. The child's alarm
// only ends a hung run; nothing here is timed.
TEST(SetKeyValueLinked, ReadsOnlyARegularFileBehindALink)
{
    SANDBOX_REQUIRED();
    struct Case {
        const char *name;
        const char *target; // relative to the test's directory unless absolute
        const char *after;
    } cases[] = {
        {"RegularFile", "real.conf", "a=1\nk=v\n"},
        {"DevZero", "/dev/zero", "k=v\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir dir;
        const std::string target = c.target[0] == '/' ? c.target : dir.file(c.target);
        if (c.target[0] != '/')
            testkit::WriteFile(target, "a=1\n");
        struct stat before;
        ASSERT_EQ(lstat(target.c_str(), &before), 0);
        const std::string path = dir.file("conf");
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        const std::string answer = testkit::InChild([&] {
            alarm(30);
            BoundMemory();
            return std::to_string(QLIBCFileSetKeyValue(path.c_str(), "k", "v", nullptr));
        });
        EXPECT_EQ(answer, "1");
        // The rename puts a regular file in the link's place; checked before reading it.
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        ASSERT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(testkit::ReadFile(path), c.after);
        // Only the link is replaced: what it led to keeps its place, mode and size.
        struct stat after;
        ASSERT_EQ(lstat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_rdev, before.st_rdev);
        EXPECT_EQ(after.st_size, before.st_size);
    }
}

} // namespace
