#include <cstdio>

#include "servicecfg.hpp"

extern "C" json_object *QELTServiceCfgRootObjectGetByType(const char *szServ, int type)
{
    if (!szServ) {
        SERVICECFG_BAD_ARGUMENT("((void *)0) != szServ");
        return nullptr;
    }
    char szPath[qelt::kServiceCfgPathSize];
    const int pathResult = qelt::ServiceCfgLayerPath(type, szServ, szPath, sizeof szPath);
    if (pathResult != 0) {
        // A cut path names another file: never read or remove it.
        if (pathResult > 0)
            QLIB_RECORD(QLIB_ERR_VALUE_TOO_LONG);
        syslog(LOG_ERR, "%s:%d Fail to get config for service [%s]", __FILE__, __LINE__, szServ);
        return nullptr;
    }

    const bool bExists = QLIBCFileExist(szPath) == 1;
    if (type == SERVICECFG_TYPE_BASE && !bExists) {
        syslog(LOG_ERR, "%s:%d service config for service [%s] is not exist", __FILE__, __LINE__,
               szServ);
        return nullptr;
    }
    // json-c reads the literal null as no document, like text that does not parse.
    qelt::JsonPtr root(bExists ? json_object_from_file(szPath) : nullptr);
    if (!root) {
        root.reset(json_object_new_object());
        if (!root) {
            syslog(LOG_ERR, "%s:%d Failed to create json object for service [%s]", __FILE__,
                   __LINE__, szServ);
            return nullptr;
        }
        // An upper layer that is missing or unparsable is simply empty; an unparsable base
        // file goes on to fail its validation below.
        if (type != SERVICECFG_TYPE_BASE)
            return root.release();
    }

    if (type != SERVICECFG_TYPE_BASE) {
        if (!json_object_is_type(root.get(), json_type_object)) {
            syslog(LOG_ERR,
                   "%s:%d Incorrect object format on service [%s] type [%d] config, remove file "
                   "[%s]",
                   __FILE__, __LINE__, szServ, type, szPath);
            ::remove(szPath);
            return nullptr;
        }
        return root.release();
    }

    if (!json_object_is_type(root.get(), json_type_object)) {
        syslog(LOG_ERR, "%s:%d Incorrect object format on service [%s]", __FILE__, __LINE__,
               szServ);
        return nullptr;
    }
    if (QELTServiceCfgValidate(szPath) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to validate service file [%s]", __FILE__, __LINE__, szPath);
        return nullptr;
    }
    return root.release();
}

extern "C" void QELTServiceCfgRootObjectMerge(json_object *src, json_object *dst)
{
    if (!src || !dst || src == dst || !json_object_is_type(src, json_type_object) ||
        !json_object_is_type(dst, json_type_object))
        return;
    // src may be held only through dst (one of dst's members): keep it alive while walking it.
    qelt::JsonPtr keepSrc(json_object_get(src));
    json_object_object_foreach(src, szKey, value)
    {
        // The reference comes first: the delete may drop dst's last one on a shared value.
        json_object *ref = json_object_get(value);
        json_object_object_del(dst, szKey);
        if (json_object_object_add(dst, szKey, ref) != 0)
            json_object_put(ref);
    }
}

extern "C" json_object *QELTServiceCfgRootObjectGet(const char *szServ)
{
    if (!szServ) {
        SERVICECFG_BAD_ARGUMENT("((void *)0) != szServ");
        return nullptr;
    }
    json_object *base = QELTServiceCfgRootObjectGetByType(szServ, SERVICECFG_TYPE_BASE);
    if (!base)
        return nullptr;
    for (int type : {SERVICECFG_TYPE_OVERRIDE, SERVICECFG_TYPE_RUNTIME}) {
        qelt::JsonPtr layer(QELTServiceCfgRootObjectGetByType(szServ, type));
        QELTServiceCfgRootObjectMerge(layer.get(), base);
    }
    return base;
}
