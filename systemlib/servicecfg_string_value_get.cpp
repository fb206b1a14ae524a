/*
 * Copies a service's string member into buf, cut to cb - 1 bytes and terminated; returns 1 on
 * copy, 0 when the member is absent and -1 for bad arguments, no root object or a non-string
 * value.
 */
#include <cstdio>

#include "servicecfg.hpp"

extern "C" int QELTServiceCfgStringValueGet(const char *szServ, const char *key, char *buf, int cb)
{
    if (!szServ || !key || !buf || cb <= 0) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    qelt::JsonPtr view(QELTServiceCfgRootObjectGet(szServ));
    if (!view)
        return -1;
    json_object *value = qelt::JsonMember(view.get(), key);
    if (!value)
        return 0;
    if (!json_object_is_type(value, json_type_string)) {
        QLIB_RECORD(QLIB_ERR_BAD_FORMAT);
        return -1;
    }
    std::snprintf(buf, static_cast<size_t>(cb), "%s", json_object_get_string(value));
    return 1;
}
