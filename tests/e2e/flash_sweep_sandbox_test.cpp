// Every platform request of a full update on the flash model, failing alone: each run ends with
// the whole update or with none of it (see FullUpdate::ExpectAllOrNothing), never a mix. The
// rows are the requests of a run by their place in it, up to a bound; a row past the requests
// a full update makes finds its fault never fired and skips, so a new request is swept without
// a new row, and the reference run fails when the bound no longer covers them all. Also the
// flash patch's read-back against a worn block: its three tries and the roll-back.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <syslog.h>
#include <tuple>
#include <vector>

#include "full_update_fixture.hpp"
#include "sandbox.hpp"
#include "sweep_tally.hpp"
#include "testkit.hpp"

namespace {

using namespace e2e;
using sandbox::RunResult;

// The two layouts of 4 MiB with 64 KiB blocks: the new images fit where the old ones lie, or
// the new kernel outgrows its partition and takes blocks from rd.gz, which moves.
enum class Layout { Plain, LargerKernel };

const char *NameOf(Layout layout)
{
    return layout == Layout::Plain ? "Plain" : "LargerKernel";
}

// The requests swept per layout: some more than a full update makes, which the reference run
// checks.
unsigned RowsOf(Layout layout)
{
    return layout == Layout::Plain ? 40 : 56;
}

std::vector<std::tuple<Layout, unsigned>> Rows()
{
    std::vector<std::tuple<Layout, unsigned>> rows;
    for (Layout layout : {Layout::Plain, Layout::LargerKernel})
        for (unsigned nth = 1; nth <= RowsOf(layout); ++nth)
            rows.emplace_back(layout, nth);
    return rows;
}

void PrintTo(Layout layout, std::ostream *os)
{
    *os << NameOf(layout);
}

class FlashSweep : public FullUpdate {
  protected:
    // The appliance and patch of the layout, on the flash model.
    void Scene(Layout layout)
    {
        ClearEarlierRuns();
        syslogFrom_ = sandbox::Syslog().size();
        flash_ = Nor4M();
        if (layout == Layout::LargerKernel)
            new_.zImage = testkit::SeededBytes(0x120000, 12); // two blocks more than mtd1 holds
        Appliance(Model::Flash);
        Patch();
    }

    // A violation of the flash rules only where the flash patch programmed over a range whose
    // erase had failed, as it may, and then that try's read-back failed.
    void ExpectViolationsOnlyOverAFailedErase()
    {
        std::vector<std::string> violations = sim_->Violations();
        if (violations.empty())
            return;
        EXPECT_TRUE(sandbox::SyslogHas("QELTMTDErasePartitionRange() ", syslogFrom_))
            << "no erase range failed, yet:\n"
            << testing::PrintToString(violations);
        EXPECT_TRUE(sandbox::SyslogHas("(UPDTVerifyFile) compare file [", syslogFrom_))
            << "the read-back did not fail the try";
        for (const std::string &v : violations)
            EXPECT_EQ(v.rfind("0->1 programming without erase at mtd", 0), 0u) << v;
    }

    size_t syslogFrom_ = 0;
};

class FlashRequestSweep : public FlashSweep,
                          public ::testing::WithParamInterface<std::tuple<Layout, unsigned>> {};

// The reference: a full update without a fault, and how many requests it makes.
class FlashSweepReference : public FlashSweep, public ::testing::WithParamInterface<Layout> {};

TEST_P(FlashSweepReference, CompletesWithinTheSweptRequests)
{
    Scene(GetParam());
    RunResult r = Run();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectAllOrNothing(r);
    EXPECT_EQ(sim_->Violations(), std::vector<std::string>{});
    size_t requests = sim_->Log().size();
    std::printf("[  SWEEP   ] %s layout: a full update makes %zu platform requests, rows 1-%u\n",
                NameOf(GetParam()), requests, RowsOf(GetParam()));
    RecordProperty("requests", static_cast<int>(requests));
    EXPECT_LE(requests, RowsOf(GetParam())) << "more rows, or the last requests go unswept";
    if (GetParam() == Layout::LargerKernel) {
        EXPECT_GT(sim_->Partition(1).size, 0x100000u) << "the kernel's partition did not grow";
        EXPECT_GT(sim_->Partition(2).start, tableBefore_[2].start) << "rd.gz did not move";
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FlashSweepReference,
                         ::testing::Values(Layout::Plain, Layout::LargerKernel),
                         [](const auto &info) { return std::string(NameOf(info.param)); });

TEST_P(FlashRequestSweep, EndsWithAllOrNothing)
{
    const auto [layout, nth] = GetParam();
    Scene(layout);
    sim_->FailRequest("*", "*", nth, EIO);
    RunResult r = Run();

    std::vector<std::string> log = sim_->Log();
    std::string failed;
    for (const std::string &line : log)
        if (line.find(" (injected)") != std::string::npos)
            failed = line;
    if (failed.empty()) {
        // Fewer requests than nth: the run is the reference run again.
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ExpectAllOrNothing(r);
        GTEST_SKIP() << "a full update makes only " << log.size() << " requests";
    }
    std::printf("[  SWEEP   ] %s request %u: %s: exit %d\n", NameOf(layout), nth, failed.c_str(),
                r.exitCode);
    RecordProperty("request", failed);
    RecordProperty("exit", r.exitCode);
    gSweepTally->Count(std::string("flash requests, ") + NameOf(layout) + " layout", r.exitCode);
    ExpectAllOrNothing(r);
    ExpectViolationsOnlyOverAFailedErase();
    if (HasFailure()) {
        std::string all;
        for (const std::string &line : log)
            all += line + "\n";
        ADD_FAILURE() << "request " << nth << " failed: " << failed << "\n" << all << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, FlashRequestSweep, ::testing::ValuesIn(Rows()),
                         [](const auto &info) {
                             char name[32];
                             std::snprintf(name, sizeof name, "%s_%02u",
                                           NameOf(std::get<0>(info.param)),
                                           std::get<1>(info.param));
                             return std::string(name);
                         });

// A block of the kernel's partition whose bits no longer all program: every read-back fails,
// so the flash patch erases, writes and verifies three times, gives up with 20, and the
// roll-back leaves the flash, its partition table and FIS directory exactly as they were. The
// worn block lies past the old kernel's data, where the roll-back writes only erased bytes.
TEST_F(FlashSweep, WornBlockFailsAllThreeTriesAndRollsBack)
{
    ClearEarlierRuns();
    size_t from = sandbox::Syslog().size();
    flash_ = Nor4M();
    new_.zImage = testkit::SeededBytes(0xC0000, 12); // old_.zImage ends at 0x90000
    Appliance(Model::Flash);
    Patch();
    sim_->SetStuckBits(flash_.parts[1].start + 0xA0000, 0x10000, 0x01);
    RunResult r = Run();
    EXPECT_EQ(r.exitCode, 20) << r.err;
    EXPECT_EQ(Progress(), Record('P', -20));
    for (const char *step : {"Erase", "Write", "Verify"})
        for (int n = 0; n < 3; ++n)
            EXPECT_TRUE(sandbox::SyslogHas(std::string("Try to ") + step +
                                               " MTD Partition(/dev/mtd1), [" + std::to_string(n) +
                                               "/3]",
                                           from))
                << step << " " << n;
    std::vector<std::string> compared;
    for (const std::string &m : sandbox::SyslogSince(from, LOG_ERR, sandbox::Prefix::Dropped))
        if (m.find("compare file [") != std::string::npos)
            compared.push_back(m);
    EXPECT_EQ(compared.size(), 3u) << testing::PrintToString(compared);
    EXPECT_TRUE(sandbox::SyslogHas("Try to Update [/dev/mtd1] 3 counts failed", from));
    EXPECT_FALSE(sandbox::SyslogHas("Try to Erase MTD Partition(/dev/mtd2)", from));
    EXPECT_TRUE(sandbox::SyslogHas("UPDTRollBack", from));
    EXPECT_FALSE(sandbox::SyslogHas("UPDTRollBack() fail", from));
    ExpectAllOrNothing(r);
    EXPECT_EQ(sim_->Violations(), std::vector<std::string>{});
}

} // namespace
