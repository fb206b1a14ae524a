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
    // Only lines logged after this count.
    const size_t seen = sandbox::Syslog().size();
    VOLUME_PATH_INFO info = {};
    // Each unsupported path returns 0 and logs one refusal, while /volume1 parses and logs
    // nothing.
    EXPECT_EQ(QELTVolumePathParse("/tmp/x", &info), 0);
    EXPECT_EQ(QELTVolumePathParse("/volumeX2abc", &info), 0);
    EXPECT_EQ(QELTVolumePathParse("/volume1", &info), 1);
    VOLUME_ROOT_INFO root = {};
    // The failed root lookup adds no line, so exactly two lines are expected below.
    EXPECT_EQ(QELTVolumePathRootGet("/tmp", &root), -1); // no message

    const std::vector<sandbox::SyslogLine> lines = sandbox::Syslog();
    ASSERT_EQ(lines.size(), seen + 2);
    const char *paths[] = {"/tmp/x", "/volumeX2abc"};
    for (size_t i = 0; i < 2; ++i) {
        const sandbox::SyslogLine &line = lines[seen + i];
        EXPECT_EQ(line.level(), LOG_DEBUG);
        // Each message starts with the source file name and line; everything from its first space
        // on is the fixed refusal text followed by the path.
        EXPECT_EQ(line.message.rfind("volume_path_parse.cpp:", 0), 0u) << line.message;
        EXPECT_EQ(line.message.substr(line.message.find(' ')),
                  std::string(" NOT supported volume path: ") + paths[i]);
    }
}

} // namespace
