// What a kill or a power cut in the middle of a full update leaves: the run's backups on the
// medium before the first erase or boot-file overwrite, an earlier run's backups kept while they
// may be the only good copy, and no erase that the patch did not need.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "full_update_fixture.hpp"
#include "qeltsim.hpp"
#include "sandbox.hpp"
#include "sweep_tally.hpp"
#include "testkit.hpp"

namespace {

using namespace e2e;
namespace fs = std::filesystem;
using sandbox::RunResult;
using Seen = std::map<std::string, qeltsim::Sim::SyncedFile>;

// Whether one sync made each file durable with the bytes wanted (name -> bytes).
bool Durable(const Seen &sync, const std::map<std::string, std::string> &want)
{
    for (const auto &[path, bytes] : want) {
        auto it = sync.find(path);
        if (it == sync.end() || !it->second.durable ||
            it->second.fingerprint != qeltsim::Sim::Fingerprint(bytes))
            return false;
    }
    return true;
}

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

// On a volume every user may add to, what another user put at the name of the kept backups is no
// backup: a failed run neither names it as one, to be restored from, nor keeps it as its own. A
// run that has backups to set aside makes way for them.
TEST_F(FullUpdate, AUsersDirectoryAtTheKeptNameIsNoBackup)
{
    Appliance(Model::Emmc);
    Patch();
    sandbox::SetOwnerAndMode("/volume1", 0, 0, 01777);
    const std::string planted = "/volume1/qeltb@ckup.prev";
    sandbox::WriteFile(planted + "/zImage", "their kernel");
    sandbox::SetOwnerAndMode(planted + "/zImage", 1000, 1000, 0644);
    sandbox::SetOwnerAndMode(planted, 1000, 1000, 0755);

    sim_->FailRequest("FISENTRY", "*", 1, EIO);
    size_t from = sandbox::Syslog().size();
    RunResult failed = Run();
    EXPECT_EQ(failed.exitCode, 20) << failed.err;
    EXPECT_FALSE(sandbox::SyslogHas("an earlier run's backups are kept in " + planted, from));
    EXPECT_EQ(sandbox::ReadFile(planted + "/zImage"), "their kernel");

    RunResult good = Run();
    EXPECT_EQ(good.exitCode, 0) << good.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
}

// Each sync of a full update failing alone (the n-th syncfs, with EIO): one that would make a
// backup durable fails its step before anything the backup stands for is written, any other
// is logged and the update goes on; either way the flash all or nothing, and the boot files
// whole. A row past the syncs a run makes finds its fault never fired and skips.
class SyncSweep : public FullUpdate,
                  public ::testing::WithParamInterface<std::tuple<Model, unsigned>> {};

TEST_P(SyncSweep, EndsWithAllOrNothing)
{
    const auto [model, nth] = GetParam();
    Appliance(model);
    Patch();
    const std::map<std::string, std::string> bootBefore =
        model == Model::Flash ? std::map<std::string, std::string>{} : BootFiles();
    sim_->FailRequest("SYNCFS", "*", nth, EIO);
    const size_t from = sandbox::Syslog().size();
    RunResult r = Run();
    if (!sandbox::SyslogHas("fail to sync ", from)) {
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_LT(sim_->Syncs().size(), nth) << "the n-th sync did not fail";
        GTEST_SKIP() << "a full update makes fewer than " << nth << " syncs";
    }
    gSweepTally->Count(std::string("syncs, ") + ModelName(model) + " model", r.exitCode);
    ExpectAllOrNothing(r);
    // On eMMC the boot files go in before the flash is backed up, and a failure from there on
    // keeps them: old or new, never a mix, and new after a whole update.
    if (model != Model::Flash) {
        const bool bNew = BootFile("zImage") == new_.zImage && BootFile("rd.bin") == new_.rd;
        EXPECT_TRUE(bNew || (r.exitCode != 0 && BootFiles() == bootBefore))
            << "the boot files are neither the old nor the new ones";
    }
    EXPECT_EQ(sim_->Violations(), std::vector<std::string>{}) << sim_->Table();
}

INSTANTIATE_TEST_SUITE_P(Syncs, SyncSweep,
                         ::testing::Combine(::testing::Values(Model::Flash, Model::Emmc),
                                            ::testing::Range(1u, 6u)),
                         [](const auto &info) {
                             return std::string(ModelName(std::get<0>(info.param))) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

// Every backup is on the medium before the first erase or overwrite it stands for: on the flash
// model the simulator counts an erase of a partition whose backup changed since the last sync
// as a violation; a sync must also have seen the boot files' backups whole while the boot files
// were still the old ones, and the recovery copy whole before /tmpRoot goes away.
class DurableBackups : public FullUpdate, public ::testing::WithParamInterface<Model> {};

TEST_P(DurableBackups, ReachTheMediumBeforeWhatTheyStandFor)
{
    Appliance(GetParam());
    sim_->WatchDurable("/tmpRoot/.qelt/patch");
    sim_->WatchDurable("/volume1");
    sim_->WatchDurable("/var/log");
    Patch();
    RunResult r = Run();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(sim_->Violations(), std::vector<std::string>{}) << sim_->Table();
    const std::vector<Seen> syncs = sim_->Syncs();

    if (GetParam() != Model::BootDevice) {
        std::map<std::string, std::string> flash;
        for (const qeltsim::FlashPartition &p : tableBefore_)
            flash[std::string(kPatch) + "/b@ckup/mtd_" + p.name] =
                flashBefore_.substr(p.start, p.size);
        EXPECT_TRUE(std::any_of(syncs.begin(), syncs.end(), [&](const Seen &s) {
            return Durable(s, flash);
        })) << "no sync saw the flash backups whole";
    }
    if (GetParam() != Model::Flash) {
        const std::map<std::string, std::string> old = {
            {"zImage", oldBoot_.zImage}, {"rd.gz", oldBoot_.rd}, {"vendor", oldBoot_.vendor}};
        EXPECT_TRUE(std::any_of(syncs.begin(), syncs.end(), [&](const Seen &s) {
            std::map<std::string, std::string> backups;
            for (const auto &[name, bytes] : old) {
                backups["/volume1/qeltb@ckup/" + name] = bytes;
                auto live = s.find("/tmp/bootmnt/" + name);
                if (live == s.end() || live->second.fingerprint != qeltsim::Sim::Fingerprint(bytes))
                    return false;
            }
            return Durable(s, backups);
        })) << "no sync saw the boot-file backups whole before the boot files changed";
    }

    const std::string copy = "/tmpRoot/.qelt/patch/";
    const std::map<std::string, std::string> recovery = {
        {copy + "zImage", new_.zImage}, {copy + "rd.bin", new_.rd}, {copy + "vendor", new_.vendor}};
    EXPECT_TRUE(std::any_of(syncs.begin(), syncs.end(), [&](const Seen &s) {
        return Durable(s, recovery) && s.count(copy + "checksum.qelt") &&
               s.at(copy + "checksum.qelt").durable;
    })) << "no sync saw the recovery copy whole while /tmpRoot was mounted";

    // The success line comes after the staged archive and its list are on the medium.
    std::string log = sandbox::ReadFile("/var/log/qeltupdate.log");
    ASSERT_GE(log.size(), 2u);
    const std::string before = log.substr(0, log.rfind('\n', log.size() - 2) + 1);
    ASSERT_NE(log.find("Congratulations!!", before.size()), std::string::npos);
    EXPECT_TRUE(std::any_of(syncs.begin(), syncs.end(), [&](const Seen &s) {
        auto line = s.find("/var/log/qeltupdate.log");
        auto list = s.find("/volume1/checksum.qelt");
        return Durable(s, {{"/volume1/QeltUpgrade.tar", payload_}}) && list != s.end() &&
               list->second.durable && line != s.end() &&
               line->second.fingerprint == qeltsim::Sim::Fingerprint(before);
    })) << "no sync saw the staged archive whole before the success line";
}

INSTANTIATE_TEST_SUITE_P(Models, DurableBackups,
                         ::testing::Values(Model::Flash, Model::Emmc, Model::BootDevice),
                         [](const auto &info) { return std::string(ModelName(info.param)); });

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
