/*
 * Maps each config-info bit to the JSON key, optional parent object and layer that hold its list,
 * and reads that list from a service's merged configuration. The getter finds the row and loads
 * the base document with the override and runtime layers merged in. It then picks the parent
 * object or the root and appends that array's strings to the caller's list. The table ends with a
 * zero-bit row, where the lookup stops.
 */
#include "servicecfg.hpp"

namespace {

// In this order; the "custom" list of the runtime layer is the top-level one, not the array of
// that name inside "required_resource".
// clang-format off
constexpr SERVICECFG_INFO_KEY kInfoKeys[] = {
    {SERVICECFG_INFO_VOLUME,   "volume",               "required_resource", SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_SHARE,    "share",                "required_resource", SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_CUSTOM,   "custom",               nullptr,             SERVICECFG_TYPE_RUNTIME},
    {SERVICECFG_INFO_UPSTART,  "upstart",              "init_job_map",      SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_SYSV,     "sysv",                 "init_job_map",      SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_REQUIRED, "required_qeltservice", nullptr,             SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_CONFLICT, "conflict_qeltservice", nullptr,             SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_FIREWALL, "firewall_section_map", nullptr,             SERVICECFG_TYPE_OVERRIDE},
    {SERVICECFG_INFO_REQUEST,  "request_service",      nullptr,             SERVICECFG_TYPE_OVERRIDE},
    {0,                        nullptr,                nullptr,             0},
};
// clang-format on

} // namespace

namespace qelt {

// Searches linearly up to the terminating zero bit, so bit 0 or any value not listed exactly
// yields NULL.
const SERVICECFG_INFO_KEY *ServiceCfgInfoRow(int bit)
{
    for (const SERVICECFG_INFO_KEY *row = kInfoKeys; row->bit; ++row)
        if (row->bit == bit)
            return row;
    return nullptr;
}

} // namespace qelt

extern "C" const SERVICECFG_INFO_KEY *QELTServiceCfgInfoTableGet(void)
{
    return kInfoKeys;
}

extern "C" int QELTServiceCfgConfigInfoGet(const char *szServ, int bit, STR_LIST **ppList)
{
    const SERVICECFG_INFO_KEY *row = qelt::ServiceCfgInfoRow(bit);
    if (!szServ || !ppList || !*ppList || !row) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    qelt::JsonPtr view(QELTServiceCfgRootObjectGet(szServ));
    if (!view || !json_object_is_type(view.get(), json_type_object)) {
        QLIB_RECORD(QLIB_ERR_BAD_FORMAT);
        return -1;
    }
    json_object *container =
        row->szParent ? qelt::JsonMember(view.get(), row->szParent) : view.get();
    // A missing or null parent means the service has no such list, which is a success that leaves
    // the caller's list unchanged.
    if (!container)
        return 0;
    if (!json_object_is_type(container, json_type_object)) {
        QLIB_RECORD(QLIB_ERR_BAD_FORMAT);
        return -1;
    }
    return QELTServiceCfgListGetFromArray(container, row->szKey, ppList) < 0 ? -1 : 0;
}
