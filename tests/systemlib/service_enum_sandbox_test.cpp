// The names of the services with a valid base file.
#include <gtest/gtest.h>

#include <algorithm>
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

class ServiceEnum : public ::testing::Test {
  protected:
    void SetUp() override { SANDBOX_REQUIRED(); }
};

TEST_F(ServiceEnum, NamesOfValidBaseFiles)
{
    // "a", "pkg.d" and the long name are valid base files. "c" holds only {} and ends up in the
    // error directory, while b.conf lacks the .cfg suffix and is left in place.
    WriteLayer(SERVICECFG_TYPE_BASE, "a", Base());
    WriteLayer(SERVICECFG_TYPE_BASE, "pkg.d", Base());
    WriteLayer(SERVICECFG_TYPE_BASE, "c", "{}");
    // A name as long as a directory entry may be loses only its ".cfg".
    const std::string longName(251, 'l');
    // 251 characters plus ".cfg" make 255 bytes.
    WriteLayer(SERVICECFG_TYPE_BASE, longName, Base());
    sandbox::WriteFile(std::string(kBaseDir) + "/b.conf", Base());
    testkit::CheckedList list;
    // An item already in the list must stay first, so the enumeration appends rather than
    // replaces.
    ASSERT_GE(list.Append("earlier"), 0);
    ASSERT_EQ(QELTServiceEnum(list.addr()), 0);
    list.Check("after the enumeration");
    Items items = list.Items();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.front(), "earlier");
    // The enumeration order is not asserted, so the items are sorted before comparing.
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, (Items{"a", "earlier", longName, "pkg.d"}));
    EXPECT_EQ(sandbox::ReadFile(std::string(kErrorDir) + "/c.cfg"), "{}");
    EXPECT_TRUE(Exists(std::string(kBaseDir) + "/b.conf"));
}

TEST_F(ServiceEnum, RefusedCallsMoveNothing)
{
    WriteLayer(SERVICECFG_TYPE_BASE, "c", "{}");
    STR_LIST *pNone = nullptr;
    // The call is refused both for a null pointer-to-list and for a pointer to a null list. The
    // error is reset first so that the code read afterwards comes from this call.
    for (STR_LIST **ppList : {static_cast<STR_LIST **>(nullptr), &pNone}) {
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QELTServiceEnum(ppList), -1);
        EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    }
    // The invalid "c" file stays put, because the error directory was never created.
    EXPECT_FALSE(Exists(kErrorDir)); // a refused call moves nothing
}

TEST_F(ServiceEnum, FailedAppendFailsTheCall)
{
    for (const char *name : {"service-number-one", "service-number-two", "service-number-3"})
        WriteLayer(SERVICECFG_TYPE_BASE, name, Base());
    // The list cannot grow, so appending the three names fails. An answer starting with "unbound:"
    // means the helper could not run, and the test is skipped.
    const std::string answer = testkit::WithUngrowableList([](STR_LIST **ppList) {
        QLIBCErrorSet(0, nullptr, 0);
        const int r = QELTServiceEnum(ppList);
        return std::to_string(r) + " " + Code();
    });
    if (answer.rfind("unbound:", 0) == 0)
        GTEST_SKIP() << answer;
    EXPECT_EQ(answer, "-1 0x0200");
}

} // namespace
