// The validation table on base files at the store's own paths, with its messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qelt.h"
#include "sandbox.hpp"
#include "servicecfg_fixture.hpp"

namespace {

using namespace servicecfg_test;

struct ValidateCase {
    const char *name;
    std::string text;
    // An empty string marks a document that must pass; the check below tests only its first
    // character.
    const char *rule; // the failing rule's message, "" for a document that passes
};

class ServiceCfgValidate : public ::testing::Test {
  protected:
    void SetUp() override { SANDBOX_REQUIRED(); }
};

TEST_F(ServiceCfgValidate, Table)
{
    // The smallest init_job_map that passes, used so that only the auto_start rule under test can
    // fail.
    const std::string jobs = R"("init_job_map":{"upstart":["u"]})";
    // Unknown members and a null optional member pass, and a required member set to null counts as
    // missing; an optional member that is present must still have the right type and a non-empty
    // array, and a root that is not an object is named "(null)" in the message.
    const ValidateCase cases[] = {
        {"smallest valid", Base(), ""},
        {"every rule's member well typed",
         R"({"service_name":"s","user_controllable":"yes","support_one_click_enable":"no",)"
         R"("auto_start":"yes","required_resource":{"volume":["v"],"share":["s"],"custom":["c"]},)"
         R"("init_job_map":{"upstart":["u"],"sysv":["s"]},"required_qeltservice":["r"],)"
         R"("conflict_qeltservice":["c"],"firewall_section_map":["f"],"status_hook":"h",)"
         R"("start_hook":"h","stop_hook":"h","restart_hook":"h","reload_hook":"h",)"
         R"("display_name":"d","skip_bootup_check":"no","request_service":["q"],)"
         R"("set_start_on_bootup":"a","set_stop_on_bootup":"b"})",
         ""},
        {"unknown members", Base(R"("is_package":"yes","custom":[1,{}],"x":null)"), ""},
        {"optional null member", Base(R"("sysv":null,"display_name":null)"), ""},
        {"null parent counts as none", Base(R"("required_resource":null)"), ""},
        {"empty parent", Base(R"("required_resource":{})"), ""},
        {"missing auto_start", "{" + jobs + "}", "required key [auto_start] not exist"},
        {"null auto_start", R"({"auto_start":null,)" + jobs + "}",
         "required key [auto_start] not exist"},
        {"number auto_start", R"({"auto_start":1,)" + jobs + "}",
         "[auto_start] json type is not correct"},
        {"boolean auto_start", R"({"auto_start":true,)" + jobs + "}",
         "[auto_start] json type is not correct"},
        {"missing init_job_map", R"({"auto_start":"yes"})",
         "required key [init_job_map] not exist"},
        {"null init_job_map", R"({"auto_start":"yes","init_job_map":null})",
         "required key [init_job_map] not exist"},
        {"array init_job_map", R"({"auto_start":"yes","init_job_map":["u"]})",
         "[init_job_map] json type is not correct"},
        {"init_job_map without upstart", R"({"auto_start":"yes","init_job_map":{"sysv":["s"]}})",
         "required key [upstart] not exist"},
        {"empty upstart", R"({"auto_start":"yes","init_job_map":{"upstart":[]}})",
         "[upstart] json array is empty"},
        {"string upstart", R"({"auto_start":"yes","init_job_map":{"upstart":"u"}})",
         "[upstart] json type is not correct"},
        // Rules that fail even where the member is optional.
        {"empty optional sysv",
         R"({"auto_start":"yes","init_job_map":{"upstart":["u"],"sysv":[]}})",
         "[sysv] json array is empty"},
        {"parent of optional rows not an object", Base(R"("required_resource":"x")"),
         "[required_resource] is not a json type object"},
        {"empty optional volume", Base(R"("required_resource":{"volume":[]})"),
         "[volume] json array is empty"},
        {"empty optional request_service", Base(R"("request_service":[])"),
         "[request_service] json array is empty"},
        {"optional string of another type", Base(R"("display_name":5)"),
         "[display_name] json type is not correct"},
        {"optional array of another type", Base(R"("share":["s"],"required_qeltservice":"r")"),
         "[required_qeltservice] json type is not correct"},
        {"root array", R"([{"auto_start":"yes"}])", "[(null)] is not a json type object"},
        {"root string", R"("x")", "[(null)] is not a json type object"},
    };
    size_t seen = sandbox::Syslog().size();
    for (const ValidateCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = LayerPath(SERVICECFG_TYPE_BASE, "svc");
        // The same base path is overwritten for each case, so the validator checks a file at the
        // store's own location.
        sandbox::WriteFile(path, c.text);
        QLIBCErrorSet(0x7777, nullptr, 0);
        const bool bPass = *c.rule == '\0';
        EXPECT_EQ(QELTServiceCfgValidate(path.c_str()), bPass ? 0 : -1);
        // A passing document leaves the preset error untouched; a failing one sets
        // QLIB_ERR_BAD_FORMAT.
        EXPECT_EQ(QLIBCErrorGetCode(), bPass ? 0x7777 : QLIB_ERR_BAD_FORMAT);
        // A failure logs two lines in order: the rule's own message, then the line naming the
        // file.
        const std::vector<std::string> expected =
            bPass ? std::vector<std::string>{}
                  : std::vector<std::string>{c.rule, "[" + path + "] CheckFromat failed"};
        EXPECT_EQ(LoggedSince(&seen), expected);
    }
}

TEST_F(ServiceCfgValidate, FilesThatCannotBeChecked)
{
    const std::string base = std::string(kBaseDir) + "/";
    // Text that is not JSON at all.
    sandbox::WriteFile(base + "text.cfg", "auto_start=yes\n");
    // Parses as JSON null, which is still reported as not a JSON file.
    sandbox::WriteFile(base + "null.cfg", "null");
    // A regular file that a later path uses as if it were a directory.
    sandbox::WriteFile(base + "plain", "{}");
    struct Case {
        const char *path;
        int code;
        std::vector<std::string> messages;
    };
    const std::string textPath = base + "text.cfg";
    const std::string nullPath = base + "null.cfg";
    const Case cases[] = {
        {textPath.c_str(), QLIB_ERR_BAD_FORMAT, {"[" + textPath + "] is not a json format file."}},
        {nullPath.c_str(), QLIB_ERR_BAD_FORMAT, {"[" + nullPath + "] is not a json format file."}},
        {"/usr/qelt/etc/qeltservice.d/missing.cfg", QLIB_ERR_NOT_FOUND, {}},
        {"/usr/qelt/etc/qeltservice.d/plain/x.cfg", QLIB_ERR_SYSTEM_FAILED, {}}, // ENOTDIR
        {nullptr, QLIB_ERR_BAD_PARAMETERS, {"Bad Parameters."}},
    };
    size_t seen = sandbox::Syslog().size();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path ? c.path : "NULL");
        QLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(QELTServiceCfgValidate(c.path), -1);
        EXPECT_EQ(QLIBCErrorGetCode(), c.code);
        EXPECT_EQ(LoggedSince(&seen), c.messages);
    }
}

} // namespace
