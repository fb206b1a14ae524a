// The debug line of a value check that could not read its file, as the system log gets it.
#include <gtest/gtest.h>

#include <string>
#include <syslog.h>
#include <vector>

#include "qlibc.h"
#include "sandbox.hpp"

namespace {

TEST(CheckKeyValueLog, UnreadableValueIsLoggedWithTheLastError)
{
    SANDBOX_REQUIRED();
    // The value is 600 bytes, past the 511 that QLIBCFileCheckKeyValue can read, so this check
    // fails while reading rather than while comparing.
    sandbox::WriteFile("/etc.defaults/qeltinfo.conf", "supportuart2=" + std::string(600, 'y'));
    // Only lines logged from here on are compared, so earlier syslog output in the sandbox does
    // not count.
    const size_t from = sandbox::Syslog().size();
    EXPECT_EQ(QLIBCFileCheckKeyValue("/etc.defaults/missing.conf", "usbkorvane", "yes", 5), 0);
    EXPECT_EQ(QLIBCFileCheckKeyValue("/etc.defaults/qeltinfo.conf", "supportuart2", "yes", 5), 0);
    // An absent key returns the default 5 and logs nothing, so only the missing file and the
    // unreadable value add lines.
    EXPECT_EQ(QLIBCFileCheckKeyValue("/etc.defaults/qeltinfo.conf", "absent", "yes", 5), 5);

    std::vector<std::string> got;
    const std::vector<sandbox::SyslogLine> lines = sandbox::Syslog();
    for (size_t i = from; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].level(), LOG_DEBUG);
        got.push_back(sandbox::RewritePrefix(lines[i].message, sandbox::Prefix::AllNumbered));
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       "file_check_key_value.cpp:N QLIBCFileGetKeyValue(usbkorvane) failed "
                       "[0x0900 file_get_key_value.cpp:N]",
                       "file_check_key_value.cpp:N QLIBCFileGetKeyValue(supportuart2) failed "
                       "[0x0100 file_get_key_value.cpp:N]"}));
}

} // namespace
