// The lines the patch system-file lister leaves in the system log.
#include <gtest/gtest.h>

#include <string>
#include <syslog.h>
#include <vector>

#include "qlibc.h"
#include "sandbox.hpp"

namespace {

TEST(SystemPatchFileGetLog, EachRefusalHasItsLine)
{
    SANDBOX_REQUIRED();
    const std::string dir = "/volume1/upd@te";
    sandbox::WriteFile(dir + "/updater", "x");
    sandbox::WriteFile(dir + "/VERSION", "x");
    // One slot of 64 bytes for two files: the first name is stored, then the second finds no room.
    char slots[1][64];
    int count = 0;
    // Lines already in the log are skipped, so only this test's lines are compared.
    const size_t from = sandbox::Syslog().size();
    EXPECT_EQ(QLIBCSystemPatchFileGet(nullptr, slots, sizeof slots, &count), -1);
    EXPECT_EQ(QLIBCSystemPatchFileGet("/volume1/none", slots, sizeof slots, &count), -5);
    // Count 1 with -7: the stored name is counted even though the listing ended for lack of room.
    EXPECT_EQ(QLIBCSystemPatchFileGet(dir.c_str(), slots, sizeof slots, &count), -7);
    EXPECT_EQ(count, 1);
    // 64 characters plus the NUL need 65 bytes, one more than a slot.
    sandbox::WriteFile("/volume1/long/" + std::string(64, 'n'), "x");
    EXPECT_EQ(QLIBCSystemPatchFileGet("/volume1/long", slots, sizeof slots, &count), -7);
    EXPECT_EQ(count, 0);

    const std::string p = "lib/system/system_patch_file_get.cpp:N ";
    // Each refusal above leaves one LOG_ERR line, including the null-argument one, and the
    // too-long name is logged in full.
    EXPECT_EQ(sandbox::SyslogSince(from, LOG_ERR, sandbox::Prefix::Numbered),
              (std::vector<std::string>{
                  p + "parameter cannot be NULL",
                  p + "failed to open /volume1/none directory",
                  p + "not enough space for rgszPathInfo[][]",
                  p + "file name too long: " + std::string(64, 'n'),
              }));
}

} // namespace
