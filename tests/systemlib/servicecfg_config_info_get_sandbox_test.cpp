// Reading a service's config-info lists from its merged view.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "full_list.hpp"
#include "list_check.hpp"
#include "qelt.h"
#include "sandbox.hpp"
#include "servicecfg_fixture.hpp"

namespace {

using namespace servicecfg_test;
using Items = std::vector<std::string>;

class ServiceCfgConfigInfoGet : public ::testing::Test {
  protected:
    void SetUp() override { SANDBOX_REQUIRED(); }
};

// Each single-bit selector reads its own array from the merged view. A bit with a parent reads
// inside that parent object, and any other bit reads a top-level member. For example, 0x004 reads
// init_job_map.upstart and gives u1, u2.
TEST_F(ServiceCfgConfigInfoGet, EachBitNamesItsOwnList)
{
    // One base document with a distinct list for each of the nine bits, so any bit mapped to the
    // wrong key shows up as wrong items.
    WriteLayer(
        SERVICECFG_TYPE_BASE, "svc",
        R"({"auto_start":"yes","init_job_map":{"upstart":["u1","u2"],"sysv":["s1"]},)"
        R"("required_resource":{"volume":["v1"],"share":["sh1"],"custom":["rc1"]},)"
        R"("custom":["c1","c2"],"required_qeltservice":["r1"],"conflict_qeltservice":["x1"],)"
        R"("firewall_section_map":["f1"],"request_service":["q1"]})");
    // Bit and expected items, listed in the same order as the info table checked below.
    const struct {
        int bit;
        Items items;
    } cases[] = {
        {0x001, {"v1"}},       {0x002, {"sh1"}}, {0x080, {"c1", "c2"}},
        {0x004, {"u1", "u2"}}, {0x008, {"s1"}},  {0x010, {"r1"}},
        {0x020, {"x1"}},       {0x040, {"f1"}},  {0x100, {"q1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bit);
        // A fresh list for each case, so items from an earlier bit cannot pass for this bit's
        // result.
        testkit::CheckedList list;
        EXPECT_EQ(QELTServiceCfgConfigInfoGet("svc", c.bit, list.addr()), 0);
        list.Check("after the read");
        EXPECT_EQ(list.Items(), c.items);
    }

    // The table callers may read, in its order, ended by a row of zeros.
    const SERVICECFG_INFO_KEY *row = QELTServiceCfgInfoTableGet();
    // Each row is rendered as bit:key:parent:layer, with "-" for a null parent, so one string
    // comparison checks the whole table and its order.
    std::string rows;
    // The loop stops at the first row whose bit is 0, leaving row on the terminator that the last
    // three checks look at.
    for (; row->bit; ++row)
        rows += std::to_string(row->bit) + ":" + row->szKey + ":" +
                (row->szParent ? row->szParent : "-") + ":" + std::to_string(row->layer) + " ";
    // The table is not sorted by bit: custom (128) comes third, and it is the only row with layer
    // 2.
    EXPECT_EQ(rows, "1:volume:required_resource:1 2:share:required_resource:1 128:custom:-:2 "
                    "4:upstart:init_job_map:1 8:sysv:init_job_map:1 16:required_qeltservice:-:1 "
                    "32:conflict_qeltservice:-:1 64:firewall_section_map:-:1 "
                    "256:request_service:-:1 ");
    EXPECT_EQ(row->szKey, nullptr);
    EXPECT_EQ(row->szParent, nullptr);
    EXPECT_EQ(row->layer, 0);
}

// A read appends only strings the list lacks, each once. Base custom [1,"a","a","b"] onto ["b"]
// skips 1 and "b" and the second "a", giving ["b","a"].
TEST_F(ServiceCfgConfigInfoGet, AppendsOnlyWhatTheListLacks)
{
    WriteLayer(SERVICECFG_TYPE_BASE, "svc",
               Base(R"("required_resource":{"share":["a"]},"custom":[1,"a","a","b"])"));
    // A service with no "required_resource" member at all.
    WriteLayer(SERVICECFG_TYPE_BASE, "bare", Base());
    testkit::CheckedList list;
    ASSERT_GE(list.Append("b"), 0);
    // The result is 0, not a count, and reading twice adds nothing new.
    EXPECT_EQ(QELTServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_CUSTOM, list.addr()), 0);
    // The second read finds every item already held and appends nothing.
    EXPECT_EQ(QELTServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_CUSTOM, list.addr()), 0);
    EXPECT_EQ(list.Items(), (Items{"b", "a"}));
    // No "required_resource" or no such array: nothing appended, still 0.
    EXPECT_EQ(QELTServiceCfgConfigInfoGet("bare", SERVICECFG_INFO_VOLUME, list.addr()), 0);
    // "svc" has a "required_resource" object but no "volume" array in it.
    EXPECT_EQ(QELTServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_VOLUME, list.addr()), 0);
    EXPECT_EQ(list.Items(), (Items{"b", "a"}));
    // A runtime "required_resource" of null hides the base's and counts as none.
    WriteLayer(SERVICECFG_TYPE_RUNTIME, "svc", R"({"required_resource":null})");
    // The runtime null replaces the whole member in the merged view, so the base's "share" array
    // is no longer seen.
    EXPECT_EQ(QELTServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_SHARE, list.addr()), 0);
    EXPECT_EQ(list.Items(), (Items{"b", "a"}));
}

TEST_F(ServiceCfgConfigInfoGet, Failures)
{
    WriteLayer(SERVICECFG_TYPE_BASE, "svc", Base(R"("custom":["c"])"));
    // The override makes "required_resource" a string in the merged view, which the first case
    // below reads as a bad format.
    WriteLayer(SERVICECFG_TYPE_OVERRIDE, "svc", R"({"required_resource":"x"})");
    testkit::CheckedList list;
    STR_LIST *pNone = nullptr;
    const struct {
        const char *name;
        const char *service;
        int bit;
        STR_LIST **ppList;
        int code;
    } cases[] = {
        {"container not an object", "svc", SERVICECFG_INFO_VOLUME, list.addr(),
         QLIB_ERR_BAD_FORMAT},
        {"no base file", "none", SERVICECFG_INFO_CUSTOM, list.addr(), QLIB_ERR_BAD_FORMAT},
        {"a combination of bits", "svc", 0x003, list.addr(), QLIB_ERR_BAD_PARAMETERS},
        {"no bit", "svc", 0, list.addr(), QLIB_ERR_BAD_PARAMETERS},
        {"no service", nullptr, SERVICECFG_INFO_CUSTOM, list.addr(), QLIB_ERR_BAD_PARAMETERS},
        {"no list handle", "svc", SERVICECFG_INFO_CUSTOM, nullptr, QLIB_ERR_BAD_PARAMETERS},
        {"no list", "svc", SERVICECFG_INFO_CUSTOM, &pNone, QLIB_ERR_BAD_PARAMETERS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The code is cleared before each call, so a code left by an earlier case cannot satisfy
        // this one.
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QELTServiceCfgConfigInfoGet(c.service, c.bit, c.ppList), -1);
        EXPECT_EQ(QLIBCErrorGetCode(), c.code);
    }
    // No failing case appended anything to the shared list.
    EXPECT_EQ(list->nItem, 0);
    // The override's string hides only "required_resource": other lists still read.
    EXPECT_EQ(QELTServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_CUSTOM, list.addr()), 0);
    EXPECT_EQ(list.Items(), Items{"c"});
}

TEST_F(ServiceCfgConfigInfoGet, FailedAppendFailsTheRead)
{
    // A short "custom" list must never pass for the whole one: it would be written back.
    WriteLayer(SERVICECFG_TYPE_BASE, "svc",
               Base(R"("custom":["first-entry-of-the-list","second-entry-of-the-list","third"])"));
    // The lambda's answer joins the call's result and the error code in Code()'s hex form, so one
    // string comparison covers both.
    const std::string answer = testkit::WithUngrowableList([](STR_LIST **ppList) {
        QLIBCErrorSet(0, nullptr, 0);
        const int r = QELTServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_CUSTOM, ppList);
        return std::to_string(r) + " " + Code();
    });
    // An answer starting with "unbound:" is not a result of the call; the test is skipped with
    // that text shown.
    if (answer.rfind("unbound:", 0) == 0)
        GTEST_SKIP() << answer;
    EXPECT_EQ(answer, "-1 0x0200");
}

} // namespace
