// Whether a service is a package: its merged "is_package" is exactly "yes".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qelt.h"
#include "sandbox.hpp"
#include "servicecfg_fixture.hpp"

namespace {

using namespace servicecfg_test;

class ServiceIsPackage : public ::testing::Test {
  protected:
    void SetUp() override { SANDBOX_REQUIRED(); }
};

// The runtime file's value wins over the base file's. A runtime null therefore turns a base "yes"
// into 0, and a runtime "yes" turns a base "no" into 1. Only the exact string "yes" gives 1, so
// different case, a trailing blank, true, 1 and ["yes"] all give 0.
TEST_F(ServiceIsPackage, OnlyExactlyYes)
{
    struct Case {
        const char *base;    // the member in the base, "" for none
        const char *runtime; // the runtime file, or nullptr
        int answer;
    };
    const Case cases[] = {
        {R"("is_package":"yes")", nullptr, 1},
        {R"("is_package":"Yes")", nullptr, 0},
        {R"("is_package":"yes ")", nullptr, 0},
        {R"("is_package":"no")", R"({"is_package":"yes"})", 1},
        {R"("is_package":"yes")", R"({"is_package":null})", 0},
        {"", nullptr, 0},
        {R"("is_package":true)", nullptr, 0},
        {R"("is_package":1)", nullptr, 0},
        {R"("is_package":["yes"])", nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.base << " / " << (c.runtime ? c.runtime : "-"));
        // Each case rewrites the base file and deletes the runtime file, so nothing carries over
        // from the previous case.
        WriteLayer(SERVICECFG_TYPE_BASE, "pkg", Base(c.base));
        ::remove(LayerPath(SERVICECFG_TYPE_RUNTIME, "pkg").c_str());
        if (c.runtime)
            WriteLayer(SERVICECFG_TYPE_RUNTIME, "pkg", c.runtime);
        EXPECT_EQ(QELTServiceIsPackage("pkg"), c.answer);
    }
    // A service with no files at all gives 0.
    EXPECT_EQ(QELTServiceIsPackage("none"), 0);

    // Records how many syslog lines exist already, so LoggedSince compares only the lines added
    // after this point.
    size_t seen = sandbox::Syslog().size();
    QLIBCErrorSet(0, nullptr, 0);
    // A null name returns 0, not -1, sets the bad-parameters code and logs exactly one line.
    EXPECT_EQ(QELTServiceIsPackage(nullptr), 0);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    EXPECT_EQ(LoggedSince(&seen),
              std::vector<std::string>{"Invaild Argument (((void *)0) != szService)=[0]\n"});
}

} // namespace
