// Option -a end to end: the updater verifies the System Migration copy under a root against the
// list inside it.
#include <gtest/gtest.h>

#include <string>
#include <syslog.h>
#include <vector>

#include "checksum_list_fixture.hpp"
#include "sandbox.hpp"

namespace {

// Matches on the message's ending only, so any prefix before it is ignored; the size check comes
// first so the start position given to compare cannot wrap below zero.
bool Logged(const std::string &suffix)
{
    for (const sandbox::SyslogLine &line : sandbox::Syslog())
        if (line.level() == LOG_ERR && line.message.size() >= suffix.size() &&
            line.message.compare(line.message.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    return false;
}

// A copy as the post-action leaves it: the patch's system files and their lines of its list.
void MakeCopy(sandbox::ChecksumListFixture &copy)
{
    copy.AddFile("zImage", copy.RandomBytes(6000));
    copy.AddFile("rd.bin", copy.RandomBytes(4000));
    copy.AddFile("VERSION", "majorversion=4\nminorversion=2\nbuildnumber=7200\n");
    copy.AddFile("updater", copy.RandomBytes(1000));
    // The list is written after all four files are added.
    copy.WriteList(copy.Body());
}

TEST(UpdaterVerifyMode, GoodCopyVerifies)
{
    SANDBOX_REQUIRED();
    sandbox::WriteFile("/volume1/root/.qelt/patch/.keep", "");
    sandbox::ChecksumListFixture copy("/volume1/root/.qelt/patch");
    MakeCopy(copy);
    // Option -a takes the root, and the copy checked is the one under its .qelt/patch directory.
    sandbox::RunResult r = sandbox::RunProgram({sandbox::UpdaterPath(), "-a", "/volume1/root"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(Logged("fail to verify recover patch at /volume1/root/.qelt/patch"));
}

TEST(UpdaterVerifyMode, FlippedByteFails)
{
    SANDBOX_REQUIRED();
    sandbox::WriteFile("/volume1/root/.qelt/patch/.keep", "");
    sandbox::ChecksumListFixture copy("/volume1/root/.qelt/patch");
    MakeCopy(copy);
    std::string contents = sandbox::ReadFile(copy.file("updater"));
    // XOR with 0x20 flips one bit of byte 500 of the 1000-byte updater, so the size is unchanged
    // and only the file's checksum can differ from its listed line.
    contents[500] = static_cast<char>(contents[500] ^ 0x20);
    sandbox::WriteFile(copy.file("updater"), contents);
    sandbox::RunResult r = sandbox::RunProgram({sandbox::UpdaterPath(), "-a", "/volume1/root"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 255);
    // Both the checksum step's error and the failure for the whole copy must be logged.
    EXPECT_TRUE(Logged("): fail to copy checksum file."));
    EXPECT_TRUE(Logged("fail to verify recover patch at /volume1/root/.qelt/patch"));
}

} // namespace
