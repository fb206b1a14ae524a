// What the touch logs; its other behaviour is tested on the host.
#include <gtest/gtest.h>

#include <syslog.h>

#include "qlibc.h"
#include "sandbox.hpp"

namespace {

// Each failure logs one LOG_ERR line. A null path logs "Bad parameters", and a missing directory
// logs the path with the errno text. Prefix::Numbered rewrites the source line number as N.
TEST(FileTouchLog, FailuresAreLogged)
{
    EXPECT_EQ(QLIBCFileTouch(nullptr), -1);
    EXPECT_EQ(QLIBCFileTouch("/tmp/no/such/marker"), -1);
    std::vector<std::string> messages;
    for (const auto &line : sandbox::Syslog()) {
        EXPECT_EQ(line.level(), LOG_ERR) << line.raw;
        messages.push_back(sandbox::RewritePrefix(line.message, sandbox::Prefix::Numbered));
    }
    EXPECT_EQ(messages,
              (std::vector<std::string>{"file_touch.cpp:N Bad parameters",
                                        "file_touch.cpp:N file exist: /tmp/no/such/marker, "
                                        "errno=No such file or directory"}));
}

} // namespace
