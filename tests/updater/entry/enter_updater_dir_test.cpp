/*
 * Tests DeriveUpdaterDir, which turns a start path into the updater's directory and writes it into
 * a caller's buffer. A path with a slash yields the part before the last slash. A bare name yields
 * the chosen volume joined with upd@te. Each DirCase row gives the inputs and either the expected
 * directory or a -1 refusal with errno set to ENAMETOOLONG.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "updater.h"

namespace {

struct DirCase {
    const char *name;
    std::string argv0;
    const char *volume;
    int result;
    std::string dir; // expected on success
};

void PrintTo(const DirCase &c, std::ostream *os)
{
    *os << c.name;
}

class UpdaterDir : public ::testing::TestWithParam<DirCase> {};

TEST_P(UpdaterDir, IsTheStartPathsDirectory)
{
    const DirCase &c = GetParam();
    char dir[256];
    // Cleared so that the ENAMETOOLONG check on failure can only pass if this call set errno.
    errno = 0;
    ASSERT_EQ(DeriveUpdaterDir(c.argv0.c_str(), c.volume, dir, sizeof(dir)), c.result);
    if (c.result == 0)
        EXPECT_EQ(std::string(dir), c.dir);
    else
        EXPECT_EQ(errno, ENAMETOOLONG);
}

// 251 characters, so 252 bytes with the terminator fit in the 256-byte buffer, while the
// "/updater/x" row needs a 259-character directory.
const std::string kLongDir = "/" + std::string(250, 'd');

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterDir,
    ::testing::Values(
        DirCase{"AbsolutePath", "/a/b/updater", "/volume1", 0, "/a/b"},
        DirCase{"RelativePath", "./updater", "/volume1", 0, "."},
        DirCase{"BareNameUsesVolume", "updater", "/volume1", 0, "/volume1/upd@te"},
        DirCase{"BareNameUsesChosenVolume", "updater", "/volume2", 0, "/volume2/upd@te"},
        DirCase{"OnlyLeadingSlashGivesEmpty", "/updater", "/volume1", 0, ""},
        DirCase{"LongestThatFits", kLongDir + "/upd", "/volume1", 0, kLongDir},
        // Cut to 255 characters this would name kLongDir, an ancestor of the real directory.
        DirCase{"TooLongIsRefusedNotCut", kLongDir + "/updater/x", "/volume1", -1, ""},
        DirCase{"TooLongBareName", std::string(300, 'u'), "/volume1", -1, ""}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
