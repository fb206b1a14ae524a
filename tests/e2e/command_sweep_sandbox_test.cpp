// Every external command a full update on the flash model runs, failing alone: the nth call of
// one command exits with 1 and does nothing. Each run ends with the whole update or with none of
// it (FullUpdate::ExpectAllOrNothing), never a mix. The rows are each command's calls by their
// place in the run, up to a bound; a row past a command's calls finds it never failed and skips,
// so a new call is swept without a new row, and the reference run fails when the bound no longer
// covers a command's calls.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <tuple>
#include <utility>
#include <vector>

#include "full_update_fixture.hpp"
#include "sandbox.hpp"
#include "sweep_tally.hpp"
#include "testkit.hpp"

namespace {

using namespace e2e;
namespace fs = std::filesystem;
using sandbox::RunResult;

// The commands as the product runs them (/bin is /usr/bin here; sfdisk and cksum are the
// sandbox's stand-ins for the appliance's), each with the calls swept: a few more than a full
// update makes, which the reference run checks.
struct Command {
    const char *name;
    const char *path;
    unsigned rows;
};
constexpr Command kCommands[] = {
    {"dd", "/usr/bin/dd", 9},       {"rm", "/usr/bin/rm", 5},
    {"mkdir", "/usr/bin/mkdir", 5}, {"cp", "/usr/bin/cp", 7},
    {"grep", "/usr/bin/grep", 6},   {"mv", "/usr/bin/mv", 5},
    {"xz", "/usr/bin/xz", 3},       {"cksum", "/usr/bin/cksum", 3},
    {"mount", "/usr/bin/mount", 3}, {"umount", "/usr/bin/umount", 3},
    {"sfdisk", "/sbin/sfdisk", 4},
};

void PrintTo(const Command &c, std::ostream *os)
{
    *os << c.name;
}

// Every row: a command and which of its calls fails.
std::vector<std::tuple<Command, unsigned>> Rows()
{
    std::vector<std::tuple<Command, unsigned>> rows;
    for (const Command &c : kCommands)
        for (unsigned nth = 1; nth <= c.rows; ++nth)
            rows.emplace_back(c, nth);
    return rows;
}

constexpr const char *kStandIns = "/run/failing-commands";

// A stand-in bound over a command for the life of this object: it counts every call, notes it
// ("n args" in <name>.calls) and fails the nth (1-based; 0: none) with status 1 before doing
// anything; the other calls run the command itself, bound beside the stand-in.
class FailingCommand {
  public:
    FailingCommand(const Command &command, unsigned nth) : command_(command)
    {
        const std::string dir = kStandIns;
        fs::create_directories(dir + "/real");
        real_ = dir + "/real/" + command.name;
        calls_ = dir + "/" + command.name + ".calls";
        count_ = dir + "/" + command.name + ".count";
        sandbox::WriteFile(real_, "");
        sandbox::WriteFile(count_, "0\n");
        sandbox::WriteFile(calls_, "");
        if (mount(command.path, real_.c_str(), nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error("cannot bind " + std::string(command.path));
        std::string script = R"(#!/bin/sh
read -r n < 'COUNT'
n=$((n + 1))
echo "$n" > 'COUNT'
echo "$n $*" >> 'CALLS'
[ "$n" -eq NTH ] && exit 1
exec 'REAL' "$@"
)";
        for (const auto &[token, value] :
             std::vector<std::pair<std::string, std::string>>{{"COUNT", count_},
                                                              {"CALLS", calls_},
                                                              {"NTH", std::to_string(nth)},
                                                              {"REAL", real_}})
            for (size_t at; (at = script.find(token)) != std::string::npos;)
                script.replace(at, token.size(), value);
        const std::string standIn = dir + "/" + command.name;
        sandbox::WriteFile(standIn, script, 0755);
        if (mount(standIn.c_str(), command.path, nullptr, MS_BIND, nullptr) != 0) {
            umount2(real_.c_str(), 0);
            throw std::runtime_error("cannot bind the stand-in over " + std::string(command.path));
        }
        bound_ = true;
    }
    ~FailingCommand() { Remove(); }
    FailingCommand(const FailingCommand &) = delete;
    FailingCommand &operator=(const FailingCommand &) = delete;

    // Puts the command back, so that the checks after a run use the real one.
    void Remove()
    {
        if (!bound_)
            return;
        EXPECT_EQ(umount2(command_.path, 0), 0) << command_.path;
        EXPECT_EQ(umount2(real_.c_str(), 0), 0) << real_;
        bound_ = false;
    }

    unsigned Count() const { return static_cast<unsigned>(std::stoul(sandbox::ReadFile(count_))); }

    // The arguments of the nth call, as the stand-in noted them.
    std::string Call(unsigned nth) const
    {
        std::istringstream in(sandbox::ReadFile(calls_));
        const std::string head = std::to_string(nth) + " ";
        for (std::string line; std::getline(in, line);)
            if (line.rfind(head, 0) == 0)
                return line.substr(head.size());
        return "";
    }

  private:
    Command command_;
    std::string real_, calls_, count_;
    bool bound_ = false;
};

class CommandSweep : public FullUpdate {
  protected:
    void Scene()
    {
        ClearEarlierRuns();
        flash_ = Nor4M();
        Appliance(Model::Flash);
        Patch();
    }
};

TEST_F(CommandSweep, ReferenceRunCallsEveryCommandWithinTheSweptCalls)
{
    Scene();
    std::vector<std::unique_ptr<FailingCommand>> standIns;
    for (const Command &c : kCommands)
        standIns.push_back(std::make_unique<FailingCommand>(c, 0));
    RunResult r = Run();
    std::vector<unsigned> calls;
    std::string counts;
    for (size_t i = 0; i < standIns.size(); ++i) {
        calls.push_back(standIns[i]->Count());
        counts += " " + std::string(kCommands[i].name) + " " + std::to_string(calls[i]) + " of " +
                  std::to_string(kCommands[i].rows);
        standIns[i]->Remove();
    }
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectAllOrNothing(r);
    EXPECT_EQ(sim_->Violations(), std::vector<std::string>{});
    std::printf("[  SWEEP   ] a full update runs (calls of rows):%s\n", counts.c_str());
    RecordProperty("calls", counts);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_GT(calls[i], 0u) << kCommands[i].name << " is not run: nothing of it is swept";
        EXPECT_LE(calls[i], kCommands[i].rows)
            << "give " << kCommands[i].name << " more rows, or its last calls go unswept";
    }
}

class CommandCallSweep : public CommandSweep,
                         public ::testing::WithParamInterface<std::tuple<Command, unsigned>> {};

TEST_P(CommandCallSweep, EndsWithAllOrNothing)
{
    const auto [command, nth] = GetParam();
    Scene();
    FailingCommand failing(command, nth);
    RunResult r = Run();
    const unsigned calls = failing.Count();
    const std::string args = failing.Call(nth);
    failing.Remove();
    if (calls < nth) {
        // Fewer calls than nth: the run is the reference run again.
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ExpectAllOrNothing(r);
        GTEST_SKIP() << "a full update runs " << command.name << " only " << calls << " times";
    }
    const std::string failed =
        std::string(command.name) + " call " + std::to_string(nth) + " (" + args + ")";
    std::printf("[  SWEEP   ] %s: exit %d\n", failed.c_str(), r.exitCode);
    RecordProperty("call", failed);
    RecordProperty("exit", r.exitCode);
    gSweepTally->Count("external commands", r.exitCode);
    // Every caller ignores a failed umount: the run goes on to its end, and the file system it
    // named may stay mounted. That mount is let go here by its own path, and the rest checked.
    if (command.name == std::string("umount")) {
        const std::string point = args.substr(args.rfind(' ') + 1);
        if (Mounted(point.c_str())) {
            EXPECT_EQ(point, "/tmpRoot") << "the run left another mount than the root partition's";
            EXPECT_EQ(umount2(point.c_str(), 0), 0) << point;
        }
    }
    ExpectAllOrNothing(r);
    EXPECT_EQ(sim_->Violations(), std::vector<std::string>{});
    if (HasFailure())
        ADD_FAILURE() << failed << " failed\n" << r.err;
}

INSTANTIATE_TEST_SUITE_P(Calls, CommandCallSweep, ::testing::ValuesIn(Rows()),
                         [](const auto &info) {
                             char name[32];
                             std::snprintf(name, sizeof name, "%s_%02u",
                                           std::get<0>(info.param).name, std::get<1>(info.param));
                             return std::string(name);
                         });

} // namespace
