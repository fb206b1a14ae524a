// Pieces shared by the service store's modules. Internal: callers use qelt.h.
#pragma once

#include <climits>
#include <cstddef>
#include <memory>
#include <syslog.h>

#include <json-c/json.h>

#include "kit.hpp"
#include "qelt.h"
#include "qlibc_internal.hpp"

// Logs a failed argument check as the store's modules do and records 0x0D00.
#define SERVICECFG_BAD_ARGUMENT(szCond)                                                            \
    do {                                                                                           \
        syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", __FILE__, __LINE__, (szCond), 0);    \
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);                                                      \
    } while (0)

namespace qelt {

inline constexpr const char *kServiceCfgBaseDir = "/usr/qelt/etc/qeltservice.d";
inline constexpr const char *kServiceCfgErrorDir = "/usr/qelt/etc/qeltservice.d/error";
// Layer paths of the store; a path that does not fit is refused, never cut.
inline constexpr size_t kServiceCfgPathSize = 4095;
// Paths of the enumeration: the base directory and any file name it can hold.
inline constexpr size_t kServiceCfgEnumPathSize = PATH_MAX;

// The layer's file of szServ into szPath: 0; -1 for a bad type (0x0D00 recorded, nothing
// logged); 1 when the path does not fit (nothing recorded, szPath unusable).
int ServiceCfgLayerPath(int type, const char *szServ, char *szPath, size_t cbPath);

struct JsonPut {
    void operator()(json_object *p) const noexcept { json_object_put(p); }
};
// A reference on a json-c document, put on scope exit.
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// obj's member key when obj is an object and the member holds a value other than JSON null,
// which the store treats as absent; the pointer is obj's (no reference taken).
inline json_object *JsonMember(json_object *obj, const char *szKey)
{
    json_object *value = nullptr;
    if (!obj || !json_object_is_type(obj, json_type_object) ||
        !json_object_object_get_ex(obj, szKey, &value))
        return nullptr;
    return value;
}

// Finds the config-info row of exactly this bit, or NULL.
const SERVICECFG_INFO_KEY *ServiceCfgInfoRow(int bit);

} // namespace qelt
