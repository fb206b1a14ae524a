/*
 * Checks that a service configuration file is readable JSON whose members match a fixed table of
 * rules. Each rule names a key, the object that holds it (the root or a named member of it), the
 * JSON type it must have and whether it may be absent. QELTServiceCfgValidate walks the table up
 * to its null-key sentinel, calling RulePasses for each row. It stops at the first failing row
 * with a format error, after recording any file access or parse error first.
 */
#include <cerrno>
#include <unistd.h>

#include "servicecfg.hpp"

namespace {

// A row of the validation table: a member, the object holding it (NULL: the root), its JSON
// type and whether it may be missing.
struct SERVICECFG_RULE {
    const char *szKey;
    const char *szParent;
    json_type type;
    // Non-zero lets both a missing parent and a missing member pass.
    int bOptional;
};

// Applied in this order; the first row that fails ends the check.
// clang-format off
constexpr SERVICECFG_RULE kRules[] = {
    {"service_name",             nullptr,             json_type_string, 1},
    {"user_controllable",        nullptr,             json_type_string, 1},
    {"support_one_click_enable", nullptr,             json_type_string, 1},
    {"auto_start",               nullptr,             json_type_string, 0},
    {"volume",                   "required_resource", json_type_array,  1},
    {"share",                    "required_resource", json_type_array,  1},
    {"custom",                   "required_resource", json_type_array,  1},
    {"init_job_map",             nullptr,             json_type_object, 0},
    {"upstart",                  "init_job_map",      json_type_array,  0},
    {"sysv",                     "init_job_map",      json_type_array,  1},
    {"required_qeltservice",     nullptr,             json_type_array,  1},
    {"conflict_qeltservice",     nullptr,             json_type_array,  1},
    {"firewall_section_map",     nullptr,             json_type_array,  1},
    {"status_hook",              nullptr,             json_type_string, 1},
    {"start_hook",               nullptr,             json_type_string, 1},
    {"stop_hook",                nullptr,             json_type_string, 1},
    {"restart_hook",             nullptr,             json_type_string, 1},
    {"reload_hook",              nullptr,             json_type_string, 1},
    {"display_name",             nullptr,             json_type_string, 1},
    {"skip_bootup_check",        nullptr,             json_type_string, 1},
    {"request_service",          nullptr,             json_type_array,  1},
    {"set_start_on_bootup",      nullptr,             json_type_string, 1},
    {"set_stop_on_bootup",       nullptr,             json_type_string, 1},
    {nullptr,                    nullptr,             json_type_null,   0},
};
// clang-format on

bool RulePasses(json_object *root, const SERVICECFG_RULE &rule)
{
    // A parent holding JSON null is no parent, as a member holding it is no member.
    json_object *container = rule.szParent ? qelt::JsonMember(root, rule.szParent) : root;
    // A missing parent passes an optional rule and fails a required one; e.g. "volume" passes when
    // "required_resource" is absent.
    if (!container) {
        if (rule.bOptional)
            return true;
        syslog(LOG_ERR, "%s:%d required object [%s] is not exist", __FILE__, __LINE__,
               rule.szParent);
        return false;
    }
    // A parent that is present but not an object fails even an optional rule, e.g.
    // "required_resource" given as a string.
    if (!json_object_is_type(container, json_type_object)) {
        syslog(LOG_ERR, "%s:%d [%s] is not a json type object", __FILE__, __LINE__,
               rule.szParent ? rule.szParent : "(null)");
        return false;
    }
    json_object *member = qelt::JsonMember(container, rule.szKey);
    if (!member) {
        if (rule.bOptional)
            return true;
        syslog(LOG_ERR, "%s:%d required key [%s] not exist", __FILE__, __LINE__, rule.szKey);
        return false;
    }
    if (!json_object_is_type(member, rule.type)) {
        syslog(LOG_ERR, "%s:%d [%s] json type is not correct", __FILE__, __LINE__, rule.szKey);
        return false;
    }
    // A present array must hold at least one element, so an optional array given as [] fails while
    // leaving it out passes.
    if (rule.type == json_type_array && json_object_array_length(member) == 0) {
        syslog(LOG_ERR, "%s:%d [%s] json array is empty", __FILE__, __LINE__, rule.szKey);
        return false;
    }
    return true;
}

} // namespace

extern "C" int QELTServiceCfgValidate(const char *szPath)
{
    if (!szPath) {
        syslog(LOG_ERR, "%s:%d Bad Parameters.", __FILE__, __LINE__);
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    // Access errors are told apart: ENOENT records not-found, and any other error records a system
    // failure.
    if (::access(szPath, R_OK) != 0) {
        QLIB_RECORD(errno == ENOENT ? QLIB_ERR_NOT_FOUND : QLIB_ERR_SYSTEM_FAILED);
        return -1;
    }
    // Any parse failure is recorded as a bad format.
    qelt::JsonPtr root(json_object_from_file(szPath));
    if (!root) {
        syslog(LOG_ERR, "%s:%d [%s] is not a json format file.", __FILE__, __LINE__, szPath);
        QLIB_RECORD(QLIB_ERR_BAD_FORMAT);
        return -1;
    }
    // The loop ends at the sentinel row whose szKey is null; rows run in table order, so a missing
    // auto_start is reported before any init_job_map problem.
    for (const SERVICECFG_RULE *rule = kRules; rule->szKey; ++rule) {
        if (!RulePasses(root.get(), *rule)) {
            syslog(LOG_ERR, "%s:%d [%s] CheckFromat failed", __FILE__, __LINE__, szPath);
            QLIB_RECORD(QLIB_ERR_BAD_FORMAT);
            return -1;
        }
    }
    return 0;
}
