// What a kill or a power cut in the middle of a full update leaves: the run's backups on the
// medium before the first erase or boot-file overwrite, an earlier run's backups kept while they
// may be the only good copy, and no erase that the patch did not need.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "full_update_fixture.hpp"
#include "qeltsim.hpp"
#include "sandbox.hpp"
#include "testkit.hpp"

namespace {

using namespace e2e;
namespace fs = std::filesystem;
using sandbox::RunResult;

// Whether some file under dir holds exactly these bytes.
bool SomeFileHolds(const std::string &dir, const std::string &bytes)
{
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.file_size() == bytes.size() &&
            sandbox::ReadFile(e.path().string()) == bytes)
            return true;
    return false;
}

// Killed in its flash patch (the kernel written, rd.gz half erased), the run leaves the only copy
// of the old kernel and ramdisk in its backups. The next run fails in its flash patch and rolls
// back to what it found; the old partitions must still be somewhere: on the flash or whole in a
// file on the volume.
TEST_F(FullUpdate, KilledMidFlashThenAFailingRerunKeepsEveryOldPartition)
{
    Appliance(Model::Flash);
    Patch();
    sim_->KillAtRequest("MEMERASE", "/dev/mtd2", 2);
    RunResult first = Run();
    ASSERT_FALSE(first.exited) << "exit " << first.exitCode << "\n" << first.err;
    EXPECT_EQ(first.signal, SIGKILL);
    ASSERT_FALSE(Partition(tableBefore_[1].start, tableBefore_[1].size) ==
                 flashBefore_.substr(tableBefore_[1].start, tableBefore_[1].size))
        << "the first run never reached the kernel";

    sim_->FailRequest("FISENTRY", "*", 1, EIO);
    size_t from = sandbox::Syslog().size();
    RunResult second = Run();
    EXPECT_EQ(second.exitCode, 20) << second.err;
    for (size_t k = 1; k <= 3; ++k) {
        SCOPED_TRACE(tableBefore_[k].name);
        const std::string old = flashBefore_.substr(tableBefore_[k].start, tableBefore_[k].size);
        const qeltsim::FlashPartition now = sim_->Partition(k);
        EXPECT_TRUE(Partition(now.start, now.size) == old || SomeFileHolds("/volume1", old))
            << "the old partition is gone";
    }
    EXPECT_TRUE(sandbox::SyslogHas(
        std::string("an earlier run's backups are kept in ") + kPatch + "/b@ckup.prev", from));
    EXPECT_EQ(sim_->Violations(), std::vector<std::string>{}) << sim_->Table();

    // A run that puts the new system in place drops what it kept.
    RunResult third = Run();
    EXPECT_EQ(third.exitCode, 0) << third.err;
    EXPECT_FALSE(fs::exists(std::string(kPatch) + "/b@ckup.prev"));
}

// A plan that cannot be carried out (vendor never gives nor takes room) is refused before the
// first write: the roll-back then has nothing to put back and erases nothing.
TEST_F(FullUpdate, PlanRefusedBeforeAnyWriteErasesNothing)
{
    new_.vendor = testkit::SeededBytes(0x40001, 14);
    Appliance(Model::Flash);
    Patch();
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 20) << r.err;
    EXPECT_EQ(Progress(), Record('P', -20));
    ExpectAllOrNothing(r);
    for (const std::string &line : sim_->Log())
        EXPECT_EQ(line.rfind("MEMERASE", 0), std::string::npos) << line;
    ExpectNothingLeft();
}

} // namespace
