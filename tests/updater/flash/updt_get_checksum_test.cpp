#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sys/stat.h>

#include "child_syslog.hpp"
#include "log_messages.hpp"
#include "testkit.hpp"
#include "updater.h"

namespace {

// What the cksum program prints first: "<crc> <bytes>".
std::string CksumWords(const std::string &path)
{
    std::string cmd = "cksum < '" + path + "'";
    FILE *p = popen(cmd.c_str(), "r");
    char line[128] = "";
    if (!p || !std::fgets(line, sizeof line, p))
        line[0] = '\0';
    if (p)
        pclose(p);
    std::string s(line);
    return s.substr(0, s.find_last_not_of(" \n-") + 1);
}

TEST(UPDTGetChecksum, AgreesWithTheCksumProgram)
{
    testkit::TempDir dir;
    for (size_t size :
         {size_t(0), size_t(1), size_t(255), size_t(256), size_t(65536 + 3), size_t(0x40000)}) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i)
            bytes[i] = char(i * 31 + i / 7);
        std::string path = dir.file("f" + std::to_string(size));
        testkit::WriteFile(path, bytes);
        char szCrc[16] = "x", szSize[16] = "x";
        ASSERT_EQ(UPDTGetChecksum(path.c_str(), szCrc, szSize), 0);
        EXPECT_EQ(std::string(szCrc) + " " + szSize, CksumWords(path)) << size;
    }
}

TEST(UPDTGetChecksum, GivesNoWordsForWhatItCannotRead)
{
    testkit::TempDir dir;
    std::string missing = dir.file("missing");
    std::string unreadable = dir.file("subdir");
    ASSERT_EQ(::mkdir(unreadable.c_str(), 0755), 0);
    testkit::ChildRun run = testkit::RunLogged([&] {
        std::string out;
        for (const std::string &path : {missing, unreadable}) {
            char szCrc[16] = "x", szSize[16] = "x";
            out += std::to_string(UPDTGetChecksum(path.c_str(), szCrc, szSize)) + "[" + szCrc +
                   "][" + szSize + "]";
        }
        return out;
    });
    EXPECT_EQ(run.out, "-1[][]-1[][]");
    EXPECT_TRUE(std::regex_match(LogMessages(run.log),
                                 std::regex("<11>Fail to get checksum of " + missing +
                                            "\n\n<11>.*updt_get_checksum.cpp:\\d+ Fail to get "
                                            "checksum, err=Is a directory\n")))
        << LogMessages(run.log);
}

} // namespace
