// A top-level string of the merged view.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qelt.h"
#include "sandbox.hpp"
#include "servicecfg_fixture.hpp"

namespace {

using namespace servicecfg_test;

class ServiceCfgStringValue : public ::testing::Test {
  protected:
    void SetUp() override { SANDBOX_REQUIRED(); }
};

TEST_F(ServiceCfgStringValue, Table)
{
    // Members of every kind the lookup must tell apart, plus "over", which the override layer
    // replaces.
    WriteLayer(SERVICECFG_TYPE_BASE, "svc",
               Base(R"("s":"abcdef","n":null,"num":5,"obj":{"s":"x"},"over":"base")"));
    WriteLayer(SERVICECFG_TYPE_OVERRIDE, "svc", R"({"over":"override"})");
    struct Case {
        const char *service;
        const char *key;
        // The buffer size, terminator included.
        int cb;
        int result;
        const char *buf; // afterwards; "~~~~~~~" = untouched
        int code;        // afterwards; 0x7777 = untouched
    };
    // 1 copies the string cut to cb - 1 characters ("abc" for cb 4, "" for cb 1); 0 for a null or
    // absent member leaves the buffer alone; -1 for a value that is not a string or for bad
    // arguments.
    const Case cases[] = {
        {"svc", "s", 64, 1, "abcdef", 0x7777},
        {"svc", "s", 4, 1, "abc", 0x7777},
        {"svc", "s", 1, 1, "", 0x7777},
        {"svc", "over", 64, 1, "override", 0x7777},
        {"svc", "n", 64, 0, "~~~~~~~", 0x7777},
        {"svc", "absent", 64, 0, "~~~~~~~", 0x7777},
        {"svc", "num", 64, -1, "~~~~~~~", QLIB_ERR_BAD_FORMAT},
        {"svc", "obj", 64, -1, "~~~~~~~", QLIB_ERR_BAD_FORMAT},
        {"none", "s", 64, -1, "~~~~~~~", 0x7777}, // the missing base records nothing
        {"svc", "s", 0, -1, "~~~~~~~", QLIB_ERR_BAD_PARAMETERS},
        {"svc", nullptr, 64, -1, "~~~~~~~", QLIB_ERR_BAD_PARAMETERS},
        {nullptr, "s", 64, -1, "~~~~~~~", QLIB_ERR_BAD_PARAMETERS},
    };
    size_t seen = sandbox::Syslog().size();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.service ? c.service : "NULL") << " "
                                        << (c.key ? c.key : "NULL") << " " << c.cb);
        // 64 bytes, the largest cb in the table, so no case can write past it.
        char buf[64];
        // The marker left in the buffer shows whether the call wrote to it.
        std::strcpy(buf, "~~~~~~~");
        QLIBCErrorSet(0x7777, nullptr, 0);
        EXPECT_EQ(QELTServiceCfgStringValueGet(c.service, c.key, buf, c.cb), c.result);
        EXPECT_STREQ(buf, c.buf);
        EXPECT_EQ(QLIBCErrorGetCode(), c.code);
    }
    // Only the missing base file speaks.
    EXPECT_EQ(LoggedSince(&seen),
              std::vector<std::string>{"service config for service [none] is not exist"});
    QLIBCErrorSet(0, nullptr, 0);
    // Tested outside the table, because the table fills buf with strcpy before every call.
    EXPECT_EQ(QELTServiceCfgStringValueGet("svc", "s", nullptr, 4), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
}

} // namespace
