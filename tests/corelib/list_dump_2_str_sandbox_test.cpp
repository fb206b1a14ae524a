// What the join logs; its other behaviour is tested on the host.
#include <gtest/gtest.h>

#include <regex>
#include <syslog.h>

#include "qlibc.h"
#include "sandbox.hpp"

namespace {

TEST(ListJoinLog, ParameterErrorIsLogged)
{
    char buf[4];
    EXPECT_EQ(QLIBCListDump2Str(nullptr, ",", buf, sizeof buf), -1);
    const auto lines = sandbox::Syslog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level(), LOG_ERR);
    EXPECT_TRUE(std::regex_match(lines[0].message,
                                 std::regex("list_dump_2_str\\.cpp:[0-9]+ Parameter error")))
        << lines[0].message;
}

} // namespace
