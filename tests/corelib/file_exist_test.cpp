/*
 * Checks that QLIBCFileExist returns 1 only for a regular file, reached directly or through a
 * symlink. It returns 0 for a directory, a FIFO, a broken link, a link to a directory, a missing
 * path, /dev/null and null. The sentinel set before the calls survives them all, so none of them
 * records an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc.h"
#include "testkit.hpp"

namespace {

TEST(FileExist, OnlyRegularFilesAfterFollowingLinks)
{
    testkit::TempDir dir;
    testkit::WriteFile(dir.file("file"), "x");
    ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("file", dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", dir.file("broken").c_str()), 0);
    ASSERT_EQ(symlink("dir", dir.file("dirlink").c_str()), 0);
    struct {
        std::string path;
        int result;
    } cases[] = {{dir.file("file"), 1},    {dir.file("link"), 1},   {dir.file("dir"), 0},
                 {dir.file("fifo"), 0},    {dir.file("broken"), 0}, {dir.file("dirlink"), 0},
                 {dir.file("missing"), 0}, {"/dev/null", 0}};
    QLIBCErrorSet(0x1234, "sentinel", 2);
    for (const auto &c : cases)
        EXPECT_EQ(QLIBCFileExist(c.path.c_str()), c.result) << c.path;
    EXPECT_EQ(QLIBCFileExist(nullptr), 0);
    EXPECT_EQ(QLIBCErrorGetCode(), 0x1234);
}

} // namespace
