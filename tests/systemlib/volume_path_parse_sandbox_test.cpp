// The refusal message of the volume path parser, read from the sandbox's system log.
#include <gtest/gtest.h>

#include <syslog.h>
#include <vector>

#include "qelt.h"
#include "sandbox.hpp"

namespace {

TEST(VolumePathParseSandbox, RefusalIsADebugMessage)
{
    SANDBOX_REQUIRED();
    VOLUME_PATH_INFO info = {};
    EXPECT_EQ(QELTVolumePathParse("/tmp/x", &info), 0);
    EXPECT_EQ(QELTVolumePathParse("/volumeX2abc", &info), 0);
    EXPECT_EQ(QELTVolumePathParse("/volume1", &info), 1);
    VOLUME_ROOT_INFO root = {};
    EXPECT_EQ(QELTVolumePathRootGet("/tmp", &root), -1); // no message

    const std::vector<sandbox::SyslogLine> lines = sandbox::Syslog();
    ASSERT_EQ(lines.size(), 2u);
    const char *paths[] = {"/tmp/x", "/volumeX2abc"};
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].level(), LOG_DEBUG);
        EXPECT_EQ(lines[i].message.rfind("volume_path_parse.cpp:", 0), 0u) << lines[i].message;
        EXPECT_EQ(lines[i].message.substr(lines[i].message.find(' ')),
                  std::string(" NOT supported volume path: ") + paths[i]);
    }
}

} // namespace
