// The run key of a service and whether it counts as enabled, from its merged configuration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qelt.h"
#include "sandbox.hpp"
#include "servicecfg_fixture.hpp"

namespace {

using namespace servicecfg_test;

// Set as the last error before each call; finding it unchanged afterwards shows the call recorded
// no error of its own.
constexpr int kUntouched = 0x7777;

struct RunKeyCase {
    const char *name;
    // An empty string means the case writes no base file at all.
    std::string base; // "" = no base file
    const char *over; // override file, or nullptr
    int result;
    // Checked only when result is 0; otherwise the value written is not looked at.
    int runKey; // when result is 0
    int code;   // the last error afterwards
    // Expected QELTServiceIsEnabled result: 1 wherever the run key is 1 or 3, 0 for 2 and for any
    // failure.
    int enabled;
};

// Builds a base file that passes validation, plus auto_start and optional extra members:
// WithAutoStart("\"no\"") gives {"init_job_map":{"upstart":["job"]},"auto_start":"no"}.
std::string WithAutoStart(const std::string &value, const std::string &extra = "")
{
    return R"({"init_job_map":{"upstart":["job"]},"auto_start":)" + value +
           (extra.empty() ? "" : "," + extra) + "}";
}

class ServiceCfgRunKey : public ::testing::Test {
  protected:
    void SetUp() override { SANDBOX_REQUIRED(); }
};

TEST_F(ServiceCfgRunKey, TableWithEnabled)
{
    // Run key 1 means yes, 2 no and 3 paused; the words are matched without regard to case, an
    // unknown auto_start is QLIB_ERR_BAD_FORMAT, and a null auto_start or a missing base file
    // fails while leaving the error untouched.
    const RunKeyCase cases[] = {
        {"YES without pause", WithAutoStart(R"("YES")"), nullptr, 0, 1, kUntouched, 1},
        {"yes paused", WithAutoStart(R"("yes")", R"("pause":"yes")"), nullptr, 0, 3, kUntouched, 1},
        {"case of both ignored", WithAutoStart(R"("Yes")", R"("pause":"YeS")"), nullptr, 0, 3,
         kUntouched, 1},
        {"yes with another pause", WithAutoStart(R"("yes")", R"("pause":"no")"), nullptr, 0, 1,
         kUntouched, 1},
        {"pause read to five characters", WithAutoStart(R"("yes")", R"("pause":"yes12")"), nullptr,
         0, 1, kUntouched, 1},
        {"null pause is absent", WithAutoStart(R"("yes")", R"("pause":null)"), nullptr, 0, 1,
         kUntouched, 1},
        {"no", WithAutoStart(R"("no")"), nullptr, 0, 2, kUntouched, 0},
        {"no ignores pause", WithAutoStart(R"("NO")", R"("pause":"yes")"), nullptr, 0, 2,
         kUntouched, 0},
        {"pause", WithAutoStart(R"("pause")"), nullptr, 0, 3, kUntouched, 1},
        {"pauseX reads as pause", WithAutoStart(R"("pauseX")"), nullptr, 0, 3, kUntouched, 1},
        {"override wins", WithAutoStart(R"("yes")"), R"({"auto_start":"no"})", 0, 2, kUntouched, 0},
        {"yesss is not yes", WithAutoStart(R"("yesss")"), nullptr, -1, 0, QLIB_ERR_BAD_FORMAT, 0},
        {"maybe", WithAutoStart(R"("maybe")"), nullptr, -1, 0, QLIB_ERR_BAD_FORMAT, 0},
        {"empty", WithAutoStart(R"("")"), nullptr, -1, 0, QLIB_ERR_BAD_FORMAT, 0},
        {"auto_start null from the override", WithAutoStart(R"("yes")"), R"({"auto_start":null})",
         -1, 0, kUntouched, 0},
        {"auto_start not a string in the override", WithAutoStart(R"("yes")"),
         R"({"auto_start":1})", -1, 0, QLIB_ERR_BAD_FORMAT, 0},
        {"pause not a string", WithAutoStart(R"("yes")", R"("pause":5)"), nullptr, -1, 0,
         QLIB_ERR_BAD_FORMAT, 0},
        {"no base file", "", R"({"auto_start":"yes"})", -1, 0, kUntouched, 0},
    };
    for (const RunKeyCase &c : cases) {
        SCOPED_TRACE(c.name);
        ::remove(LayerPath(SERVICECFG_TYPE_BASE, "svc").c_str());
        ::remove(LayerPath(SERVICECFG_TYPE_OVERRIDE, "svc").c_str());
        if (!c.base.empty())
            WriteLayer(SERVICECFG_TYPE_BASE, "svc", c.base);
        if (c.over)
            WriteLayer(SERVICECFG_TYPE_OVERRIDE, "svc", c.over);
        // Preset to -5 so a call that writes nothing cannot pass as a real run key.
        int runKey = -5;
        QLIBCErrorSet(kUntouched, nullptr, 0);
        EXPECT_EQ(QELTServiceCfgServiceRunkeyGet("svc", &runKey), c.result);
        EXPECT_EQ(QLIBCErrorGetCode(), c.code);
        if (c.result == 0) {
            EXPECT_EQ(runKey, c.runKey);
        }
        // Asked for every case, failures included, where it must return 0.
        EXPECT_EQ(QELTServiceIsEnabled("svc"), c.enabled);
    }
}

TEST_F(ServiceCfgRunKey, MissingArguments)
{
    // A valid base file, so only the bad arguments can make the calls fail.
    WriteLayer(SERVICECFG_TYPE_BASE, "svc", Base());
    int runKey = 0;
    size_t seen = sandbox::Syslog().size();
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QELTServiceCfgServiceRunkeyGet("svc", nullptr), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QELTServiceCfgServiceRunkeyGet(nullptr, &runKey), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    // RunkeyGet refuses missing arguments silently, while IsEnabled below logs the failing check.
    EXPECT_EQ(LoggedSince(&seen), std::vector<std::string>{});
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QELTServiceIsEnabled(nullptr), 0);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    EXPECT_EQ(LoggedSince(&seen),
              std::vector<std::string>{"Invaild Argument (((void *)0) != szService)=[0]\n"});
}

} // namespace
