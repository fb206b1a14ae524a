// The flash engine inside the appliance sandbox (its progress file is /tmp/update.progress) on
// a simulated NOR flash whose partitions lie in a temporary directory: the run's device map
// names them there, and the patch's images lie in the updater directory, which is also the
// working directory for the test.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "qeltsim.hpp"
#include "sandbox.hpp"
#include "testkit.hpp"
#include "updater.h"

class FlashSimTest : public ::testing::Test {
  public:
    FlashSimTest() : sim(dir.file("sim.state")) {}

    void SetUp() override
    {
        SANDBOX_REQUIRED();
        ::mkdir(patchDir.c_str(), 0755);
        savedCwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(savedCwd, 0);
        ASSERT_EQ(::chdir(patchDir.c_str()), 0);
        for (size_t k = 0; k < 6; ++k) {
            devs[k] = devDir + "/mtd" + std::to_string(k);
            grgPartitionDevice[k] = {grgFlashPartitionDevice[k].szPart, devs[k].c_str()};
        }
        grgPartitionDevice[6] = {nullptr, nullptr};
        gszDevMtdPartition = devs[5].c_str();
        for (int i = 0; i < UPDT_FLASH_PATCH_INFO_COUNT; ++i)
            grgPatchInfo[i] = grgFlashPatchInfo[i];
        gnPatchInfo = UPDT_FLASH_PATCH_INFO_COUNT;
        gEraseBlockSize = 0;
        std::snprintf(gszUpdaterDir, sizeof gszUpdaterDir, "%s", patchDir.c_str());
        gllProgressTotal = gllProgressDone = gllEraseProgress = 0;
    }

    void TearDown() override
    {
        if (savedCwd >= 0) {
            EXPECT_EQ(::fchdir(savedCwd), 0);
            ::close(savedCwd);
        }
        for (PARTITION_DEVICE &d : grgPartitionDevice)
            d = {nullptr, nullptr};
        gszDevMtdPartition = nullptr;
        for (PATCH_INFO &e : grgPatchInfo)
            e = {};
        gnPatchInfo = 0;
        EXPECT_EQ(sim.Violations(), std::vector<std::string>{}) << sim.Table();
    }

    // The usual partitions with erase block eb and a FIS directory of these records.
    void Flash(uint32_t eb, const std::vector<qeltsim::FisRecord> &records)
    {
        sim.SetupNor(devDir, 0x340000, eb, qeltsim::Sim::DefaultNorLayout());
        sim.WriteFisDirectory(5, records);
    }

    // The FIS directory as main reads it from the flash.
    std::vector<fis_image_desc> ReadFis()
    {
        int end = 0;
        int n = QELTMTDGetPartitionInfo(devs[5].c_str(), nullptr, 0, &end);
        std::vector<fis_image_desc> records(n > 0 ? static_cast<size_t>(n) : 0);
        if (n > 0)
            QELTMTDGetPartitionInfo(devs[5].c_str(), records.data(), end, &end);
        return records;
    }

    void Image(const std::string &name, const std::string &bytes)
    {
        testkit::WriteFile(patchDir + "/" + name, bytes);
    }

    // What was logged since the last call, each line "<priority>message\n" (a message's own
    // trailing newline kept).
    std::string NewLog()
    {
        std::vector<sandbox::SyslogLine> lines = sandbox::Syslog();
        std::string out;
        for (size_t i = logMark; i < lines.size(); ++i)
            out += "<" + std::to_string(lines[i].priority) + ">" + lines[i].message + "\n";
        logMark = lines.size();
        return out;
    }

    std::string Progress() { return sandbox::ReadFile("/tmp/update.progress"); }

    testkit::TempDir dir;
    qeltsim::Sim sim;
    const std::string devDir = dir.file("dev");
    const std::string patchDir = dir.file("patch");
    std::array<std::string, 6> devs;
    int savedCwd = -1;
    size_t logMark = 0;
};

// The usual layout's records with data lengths that leave a block or so spare.
inline std::vector<qeltsim::FisRecord> UsualFisRecords()
{
    // clang-format off
    return {
        {"RedBoot",        0x000000, 0x040000, 0x030000},
        {"zImage",         0x040000, 0x100000, 0x0E0000},
        {"rd.gz",          0x140000, 0x180000, 0x150000},
        {"vendor",         0x2C0000, 0x040000, 0x040000},
        {"RedBoot Config", 0x300000, 0x020000, 0x001000},
        {"FIS Directory",  0x320000, 0x020000, 0x020000},
    };
    // clang-format on
}
