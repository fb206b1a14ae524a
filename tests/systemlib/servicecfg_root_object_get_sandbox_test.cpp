// Loading the layers of a service at the store's own paths and the merged view over them.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "qelt.h"
#include "sandbox.hpp"
#include "servicecfg_fixture.hpp"

namespace {

using namespace servicecfg_test;

// Marks a layer left without a file, and doubles as the absent text in LoadFailure.
constexpr const char *kNone = nullptr; // no file in that layer

// merged is json-c's plain form of the view, or "NULL"; the two flags say whether the override and
// runtime files still exist afterwards.
struct LayerCase {
    const char *name;
    const char *base, *over, *run; // file contents, or kNone
    const char *merged;            // plain merged view, or "NULL"
    bool bOverKept, bRunKept;      // whether the upper files are still on the disk
};

// A valid base document with an extra member "k" for the upper layers to replace.
const char kYes[] = R"({"auto_start":"yes","init_job_map":{"upstart":["u"],"sysv":["s"]},"k":1})";

// Each top-level member of an upper layer replaces the base's whole member and moves to the end.
// In the second case the override moves init_job_map and auto_start behind k, then the runtime
// moves auto_start again. Non-object layers are deleted, unparsable ones are ignored but kept, and
// any bad base gives "NULL".
const LayerCase kLayerCases[] = {
    {"base alone", kYes, kNone, kNone, kYes, false, false},
    {"later layers win whole members, replaced ones last", kYes,
     R"({"auto_start":"no","init_job_map":{"upstart":["o"]}})", R"({"auto_start":"yes"})",
     R"({"k":1,"init_job_map":{"upstart":["o"]},"auto_start":"yes"})", true, true},
    {"override adds members after the base's", kYes, R"({"z":"o","k":2})", R"({})",
     R"({"auto_start":"yes","init_job_map":{"upstart":["u"],"sysv":["s"]},"z":"o","k":2})", true,
     true},
    {"override array is removed, runtime still applies", kYes, R"([1,2])", R"({"k":3})",
     R"({"auto_start":"yes","init_job_map":{"upstart":["u"],"sysv":["s"]},"k":3})", false, true},
    {"unparsable override is ignored and kept", kYes, R"({"auto_start":)", R"({"k":3})",
     R"({"auto_start":"yes","init_job_map":{"upstart":["u"],"sysv":["s"]},"k":3})", true, true},
    {"override null literal reads as unparsable", kYes, "null", kNone, kYes, true, false},
    {"runtime string is removed", kYes, R"({"k":2})", R"("text")",
     R"({"auto_start":"yes","init_job_map":{"upstart":["u"],"sysv":["s"]},"k":2})", true, false},
    {"runtime number is removed", kYes, kNone, "5\n", kYes, false, false},
    {"runtime null member replaces too", kYes, kNone, R"({"auto_start":null})",
     R"({"init_job_map":{"upstart":["u"],"sysv":["s"]},"k":1,"auto_start":null})", false, true},
    {"no base file", kNone, R"({"auto_start":"yes"})", R"({})", "NULL", true, true},
    {"unparsable base", R"({"auto_start":"yes",)", R"({})", kNone, "NULL", true, false},
    {"base array", R"([1])", kNone, kNone, "NULL", false, false},
    {"base failing validation", R"({"auto_start":"yes"})", kNone, kNone, "NULL", false, false},
};

// Lets gtest print a failing case by its name instead of by its raw bytes.
void PrintTo(const LayerCase &c, std::ostream *os)
{
    *os << c.name;
}

class ServiceCfgLayers : public ::testing::TestWithParam<LayerCase> {
  protected:
    void SetUp() override { SANDBOX_REQUIRED(); }
};

TEST_P(ServiceCfgLayers, MergedView)
{
    const LayerCase &c = GetParam();
    // Indexed by layer type: base, override, runtime.
    const char *texts[] = {c.base, c.over, c.run};
    for (int type = 0; type < 3; ++type)
        if (texts[type])
            WriteLayer(type, "svc", texts[type]);

    // Plain consumes the returned reference, so each view is released here.
    EXPECT_EQ(Plain(QELTServiceCfgRootObjectGet("svc")), c.merged);
    EXPECT_EQ(Exists(LayerPath(SERVICECFG_TYPE_OVERRIDE, "svc")), c.bOverKept);
    EXPECT_EQ(Exists(LayerPath(SERVICECFG_TYPE_RUNTIME, "svc")), c.bRunKept);
    // The base file is never removed, whatever it holds.
    EXPECT_EQ(Exists(LayerPath(SERVICECFG_TYPE_BASE, "svc")), c.base != nullptr);
    // The view is read anew each time: a second read answers the same.
    EXPECT_EQ(Plain(QELTServiceCfgRootObjectGet("svc")), c.merged);
}

// Each parameterised test is named after its case, with every non-alphanumeric character turned
// into '_'.
INSTANTIATE_TEST_SUITE_P(Cases, ServiceCfgLayers, ::testing::ValuesIn(kLayerCases),
                         [](const auto &info) {
                             std::string name;
                             for (const char *p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

class ServiceCfgLayerLoad : public ::testing::Test {
  protected:
    void SetUp() override { SANDBOX_REQUIRED(); }
};

// Read alone, an upper layer gives {} when it is missing, unparsable, or a directory, and its
// unparsable file is left on disk. A base that is a directory gives NULL.
TEST_F(ServiceCfgLayerLoad, EachLayerAlone)
{
    // Upper layers read alone are empty objects when missing, unparsable or a directory.
    sandbox::WriteFile(LayerPath(SERVICECFG_TYPE_OVERRIDE, "dir") + "/x", "");
    WriteLayer(SERVICECFG_TYPE_RUNTIME, "bad", "{");
    WriteLayer(SERVICECFG_TYPE_BASE, "ok", Base());
    EXPECT_EQ(Plain(QELTServiceCfgRootObjectGetByType("none", SERVICECFG_TYPE_OVERRIDE)), "{}");
    EXPECT_EQ(Plain(QELTServiceCfgRootObjectGetByType("none", SERVICECFG_TYPE_RUNTIME)), "{}");
    EXPECT_EQ(Plain(QELTServiceCfgRootObjectGetByType("dir", SERVICECFG_TYPE_OVERRIDE)), "{}");
    EXPECT_EQ(Plain(QELTServiceCfgRootObjectGetByType("bad", SERVICECFG_TYPE_RUNTIME)), "{}");
    // The unparsable runtime file is still there, byte for byte.
    EXPECT_EQ(sandbox::ReadFile(LayerPath(SERVICECFG_TYPE_RUNTIME, "bad")), "{");
    EXPECT_EQ(Plain(QELTServiceCfgRootObjectGetByType("ok", SERVICECFG_TYPE_BASE)),
              R"({"auto_start":"yes","init_job_map":{"upstart":["job"]}})");
    EXPECT_EQ(Plain(QELTServiceCfgRootObjectGetByType("dir", SERVICECFG_TYPE_BASE)), "NULL");
}

// One failing load: the layer file to write first, the messages expected in order, and the last
// error code afterwards.
struct LoadFailure {
    const char *name;
    int type;
    const char *service;
    const char *text; // written to the layer's file first, unless kNone
    std::vector<std::string> messages;
    int code; // the last error afterwards; 0x7777 = untouched
};

TEST_F(ServiceCfgLayerLoad, FailuresLogAndRecord)
{
    // For this name no file is written; the failure comes from building the override path alone.
    const std::string longName(4070, 'n');
    const std::string base = LayerPath(SERVICECFG_TYPE_BASE, "svc");
    const std::string over = LayerPath(SERVICECFG_TYPE_OVERRIDE, "svc");
    const LoadFailure cases[] = {
        {"missing base",
         SERVICECFG_TYPE_BASE,
         "svc",
         kNone,
         {"service config for service [svc] is not exist"},
         0x7777},
        {"unparsable base",
         SERVICECFG_TYPE_BASE,
         "svc",
         "{",
         {"[" + base + "] is not a json format file.",
          "Failed to validate service file [" + base + "]"},
         QLIB_ERR_BAD_FORMAT},
        {"base not an object",
         SERVICECFG_TYPE_BASE,
         "svc",
         R"("yes")",
         {"Incorrect object format on service [svc]"},
         0x7777},
        {"override not an object",
         SERVICECFG_TYPE_OVERRIDE,
         "svc",
         "[]",
         {"Incorrect object format on service [svc] type [1] config, remove file [" + over + "]"},
         0x7777},
        {"bad type",
         3,
         "svc",
         kNone,
         {"Fail to get config for service [svc]"},
         QLIB_ERR_BAD_PARAMETERS},
        // The path would be cut: it names another file and is never read.
        {"path too long",
         SERVICECFG_TYPE_OVERRIDE,
         longName.c_str(),
         kNone,
         {"Fail to get config for service [" + longName + "]"},
         QLIB_ERR_VALUE_TOO_LONG},
    };
    // LoggedSince advances seen, so each case compares only the lines logged during its own call.
    size_t seen = sandbox::Syslog().size();
    for (const LoadFailure &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.text)
            WriteLayer(c.type, c.service, c.text);
        // 0x7777 is preset so that cases which record nothing can be told apart from cases that
        // record a code.
        QLIBCErrorSet(0x7777, nullptr, 0);
        // Every case answers NULL, whatever it logs or records.
        EXPECT_EQ(Plain(QELTServiceCfgRootObjectGetByType(c.service, c.type)), "NULL");
        EXPECT_EQ(QLIBCErrorGetCode(), c.code);
        EXPECT_EQ(LoggedSince(&seen), c.messages);
        ::remove(LayerPath(c.type < 3 ? c.type : 0, "svc").c_str());
    }
}

} // namespace
