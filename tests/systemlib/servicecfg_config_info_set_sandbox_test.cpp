// Replacing a config-info list in its row's layer, and the read, remove, write-back and read
// again of the runtime "custom" lists that a failed update on one build does.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "list_check.hpp"
#include "qelt.h"
#include "sandbox.hpp"
#include "servicecfg_fixture.hpp"

namespace {

using namespace servicecfg_test;
using Items = std::vector<std::string>;

struct FileState {
    std::string bytes;
    struct timespec mtime;
};

FileState StateOf(const std::string &path)
{
    struct stat st = {};
    ::stat(path.c_str(), &st);
    return {sandbox::ReadFile(path), st.st_mtim};
}

bool Same(const FileState &a, const FileState &b)
{
    return a.bytes == b.bytes && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec;
}

Items Read(const char *service, int bit)
{
    testkit::CheckedList list;
    if (QELTServiceCfgConfigInfoGet(service, bit, list.addr()) != 0)
        return {"failed"};
    return list.Items();
}

class ServiceCfgConfigInfoSet : public ::testing::Test {
  protected:
    void SetUp() override { SANDBOX_REQUIRED(); }
};

TEST_F(ServiceCfgConfigInfoSet, CustomGoesToTheRuntimeLayerAlone)
{
    WriteLayer(SERVICECFG_TYPE_BASE, "svc", Base(R"("custom":["base"])"));
    WriteLayer(SERVICECFG_TYPE_OVERRIDE, "svc", R"({"custom":["over"],"k":1})");
    const FileState base = StateOf(LayerPath(SERVICECFG_TYPE_BASE, "svc"));
    const FileState over = StateOf(LayerPath(SERVICECFG_TYPE_OVERRIDE, "svc"));

    // The runtime directory does not exist yet; duplicates and gap items are written as given.
    testkit::CheckedList list;
    ASSERT_GE(list.Append("b"), 0);
    ASSERT_GE(list.Append("a"), 0);
    ASSERT_GE(list.Append("b"), 0);
    ASSERT_GE(list.Insert(4, "z"), 0);
    ASSERT_EQ(QELTServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_CUSTOM, list.get()), 0);
    EXPECT_EQ(PlainFile(LayerPath(SERVICECFG_TYPE_RUNTIME, "svc")),
              R"({"custom":["b","a","b","","z"]})");
    EXPECT_TRUE(Same(StateOf(LayerPath(SERVICECFG_TYPE_BASE, "svc")), base));
    EXPECT_TRUE(Same(StateOf(LayerPath(SERVICECFG_TYPE_OVERRIDE, "svc")), over));
    EXPECT_EQ(Read("svc", SERVICECFG_INFO_CUSTOM), (Items{"b", "a", "", "z"}));

    // Other runtime members stay; an empty list or none removes the member.
    WriteLayer(SERVICECFG_TYPE_RUNTIME, "svc", R"({"pause":"yes","custom":["x"]})");
    testkit::CheckedList empty;
    ASSERT_EQ(QELTServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_CUSTOM, empty.get()), 0);
    EXPECT_EQ(PlainFile(LayerPath(SERVICECFG_TYPE_RUNTIME, "svc")), R"({"pause":"yes"})");
    EXPECT_EQ(Read("svc", SERVICECFG_INFO_CUSTOM), Items{"over"});
    WriteLayer(SERVICECFG_TYPE_RUNTIME, "svc", R"({"custom":["x"],"pause":"no"})");
    ASSERT_EQ(QELTServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_CUSTOM, nullptr), 0);
    EXPECT_EQ(PlainFile(LayerPath(SERVICECFG_TYPE_RUNTIME, "svc")), R"({"pause":"no"})");
}

TEST_F(ServiceCfgConfigInfoSet, ParentedListReplacesTheParentInTheView)
{
    WriteLayer(SERVICECFG_TYPE_BASE, "svc",
               Base(R"("required_resource":{"volume":["v1"],"share":["s1"]})"));
    WriteLayer(SERVICECFG_TYPE_OVERRIDE, "svc", R"({"k":1})");
    testkit::CheckedList list;
    ASSERT_GE(list.Append("v2"), 0);
    ASSERT_EQ(QELTServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_VOLUME, list.get()), 0);
    EXPECT_EQ(PlainFile(LayerPath(SERVICECFG_TYPE_OVERRIDE, "svc")),
              R"({"k":1,"required_resource":{"volume":["v2"]}})");
    EXPECT_FALSE(Exists(LayerPath(SERVICECFG_TYPE_RUNTIME, "svc")));
    // The override's "required_resource" now hides the base's whole object, "share" with it.
    EXPECT_EQ(Read("svc", SERVICECFG_INFO_VOLUME), Items{"v2"});
    EXPECT_EQ(Read("svc", SERVICECFG_INFO_SHARE), Items{});

    // A parent that is not an object is replaced by one, placed last.
    WriteLayer(SERVICECFG_TYPE_OVERRIDE, "svc", R"({"init_job_map":"x","k":2})");
    ASSERT_EQ(QELTServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_SYSV, list.get()), 0);
    EXPECT_EQ(PlainFile(LayerPath(SERVICECFG_TYPE_OVERRIDE, "svc")),
              R"({"k":2,"init_job_map":{"sysv":["v2"]}})");
    // Removing the list keeps its parent, even empty.
    ASSERT_EQ(QELTServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_SYSV, nullptr), 0);
    EXPECT_EQ(PlainFile(LayerPath(SERVICECFG_TYPE_OVERRIDE, "svc")),
              R"({"k":2,"init_job_map":{}})");
}

TEST_F(ServiceCfgConfigInfoSet, Failures)
{
    WriteLayer(SERVICECFG_TYPE_BASE, "svc", Base());
    WriteLayer(SERVICECFG_TYPE_RUNTIME, "svc", "[]");
    testkit::CheckedList list;
    ASSERT_GE(list.Append("a"), 0);
    size_t seen = sandbox::Syslog().size();
    // A layer holding a non-object fails the call, and its loader removes the file.
    QLIBCErrorSet(0x7777, nullptr, 0);
    EXPECT_EQ(QELTServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_CUSTOM, list.get()), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), 0x7777);
    EXPECT_FALSE(Exists(LayerPath(SERVICECFG_TYPE_RUNTIME, "svc")));
    const std::vector<std::string> logged = LoggedSince(&seen);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1], "Failed to get json object for set service config info");
    // The next call starts from an empty layer.
    EXPECT_EQ(QELTServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_CUSTOM, list.get()), 0);
    EXPECT_EQ(PlainFile(LayerPath(SERVICECFG_TYPE_RUNTIME, "svc")), R"({"custom":["a"]})");

    for (int bit : {0x003, 0, 0x200}) {
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QELTServiceCfgConfigInfoSet("svc", bit, list.get()), -1);
        EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    }
    QLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(QELTServiceCfgConfigInfoSet(nullptr, SERVICECFG_INFO_CUSTOM, list.get()), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    EXPECT_EQ(LoggedSince(&seen), std::vector<std::string>{});
}

// The reason reset as the failure tail runs it: every package service loses "orw-upgrade" from
// its "custom" list, which is written to the runtime layer; other services are not touched.
TEST_F(ServiceCfgConfigInfoSet, CustomListRoundTrip)
{
    WriteLayer(SERVICECFG_TYPE_BASE, "pkg-base",
               Base(R"("is_package":"yes","custom":["orw-upgrade","keep"])"));
    WriteLayer(SERVICECFG_TYPE_BASE, "pkg-runtime", Base(R"("is_package":"yes","custom":["b"])"));
    WriteLayer(SERVICECFG_TYPE_RUNTIME, "pkg-runtime",
               R"({"custom":["a","orw-upgrade","c"],"pause":"yes"})");
    WriteLayer(SERVICECFG_TYPE_BASE, "pkg-clean", Base(R"("is_package":"yes","custom":["x"])"));
    WriteLayer(SERVICECFG_TYPE_BASE, "system", Base(R"("custom":["orw-upgrade"])"));
    WriteLayer(SERVICECFG_TYPE_BASE, "broken", R"({"is_package":"yes","custom":["orw-upgrade"]})");

    testkit::CheckedList services(1024);
    testkit::CheckedList list(1024);
    ASSERT_EQ(QELTServiceEnum(services.addr()), 0);
    std::vector<std::string> reset;
    for (int i = 0; i < services->nItem; ++i) {
        const char *name = QLIBCListGet(services.get(), i);
        if (!name || !QELTServiceIsPackage(name))
            continue;
        list.Clear();
        ASSERT_EQ(QELTServiceCfgConfigInfoGet(name, SERVICECFG_INFO_CUSTOM, list.addr()), 0);
        const int index = list.Find("orw-upgrade");
        if (index < 0)
            continue;
        ASSERT_NE(list.Remove(index), nullptr);
        ASSERT_EQ(QELTServiceCfgConfigInfoSet(name, SERVICECFG_INFO_CUSTOM, list.get()), 0) << name;
        reset.push_back(name);
    }
    std::sort(reset.begin(), reset.end());
    EXPECT_EQ(reset, (Items{"pkg-base", "pkg-runtime"}));

    EXPECT_EQ(PlainFile(LayerPath(SERVICECFG_TYPE_RUNTIME, "pkg-base")), R"({"custom":["keep"]})");
    EXPECT_EQ(PlainFile(LayerPath(SERVICECFG_TYPE_RUNTIME, "pkg-runtime")),
              R"({"pause":"yes","custom":["a","c"]})");
    for (const char *untouched : {"pkg-clean", "system", "broken"})
        EXPECT_FALSE(Exists(LayerPath(SERVICECFG_TYPE_RUNTIME, untouched))) << untouched;
    EXPECT_EQ(PlainFile(LayerPath(SERVICECFG_TYPE_BASE, "pkg-base")),
              R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},"is_package":"yes",)"
              R"("custom":["orw-upgrade","keep"]})");

    // Read again: the lists as written, and a second reset finds nothing to do.
    EXPECT_EQ(Read("pkg-base", SERVICECFG_INFO_CUSTOM), Items{"keep"});
    EXPECT_EQ(Read("pkg-runtime", SERVICECFG_INFO_CUSTOM), (Items{"a", "c"}));
    EXPECT_EQ(Read("pkg-clean", SERVICECFG_INFO_CUSTOM), Items{"x"});
    EXPECT_EQ(Read("system", SERVICECFG_INFO_CUSTOM), Items{"orw-upgrade"});
}

} // namespace
