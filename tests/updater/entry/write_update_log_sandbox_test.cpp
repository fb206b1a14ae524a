// The update log at its fixed path, inside the appliance sandbox.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <unistd.h>

#include "sandbox.hpp"
#include "updater.h"

namespace {

constexpr const char *kUpdateLog = "/var/log/qeltupdate.log";

TEST(WriteUpdateLog, AppendsStampedLines)
{
    SANDBOX_REQUIRED();
    sandbox::WriteFile(kUpdateLog, "earlier line\n");
    WriteUpdateLog("Start of the update...");
    // The format directives must appear literally in the log, so the message cannot have been used
    // as a format string.
    WriteUpdateLog("Failed to accomplish the update! (errno = 3) %s%n");
    // The existing content stays first, and each new line gets a "YYYY/MM/DD HH:MM:SS" stamp and a
    // tab.
    const std::regex expected(
        "earlier line\n"
        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\tStart of the update\\.\\.\\.\n"
        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\t"
        "Failed to accomplish the update! \\(errno = 3\\) %s%n\n");
    std::string log = sandbox::ReadFile(kUpdateLog);
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

TEST(WriteUpdateLog, CreatesTheLogAndIgnoresNull)
{
    SANDBOX_REQUIRED();
    // A null message must not even create the log file.
    WriteUpdateLog(nullptr);
    EXPECT_NE(access(kUpdateLog, F_OK), 0);
    WriteUpdateLog("");
    // An empty message still writes a stamped line of 21 bytes; only the size is compared because
    // the time varies.
    EXPECT_EQ(sandbox::ReadFile(kUpdateLog).size(), std::string("YYYY/MM/DD HH:MM:SS\t\n").size());
}

TEST(WriteUpdateLog, NeverWritesThroughALink)
{
    SANDBOX_REQUIRED();
    sandbox::WriteFile("/etc.defaults/VERSION", "buildnumber=\"7135\"\n");
    // The log path is a link to another file, whose content must stay as it was.
    ASSERT_EQ(symlink("/etc.defaults/VERSION", kUpdateLog), 0);
    WriteUpdateLog("Start of the update...");
    EXPECT_EQ(sandbox::ReadFile("/etc.defaults/VERSION"), "buildnumber=\"7135\"\n");
}

} // namespace
