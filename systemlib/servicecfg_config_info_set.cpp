/*
 * Replaces one config-info list of a service in the single layer its table row names, leaving the
 * other layers untouched. The setter loads that layer, ensures the parent object exists and
 * removes the old array. When the list has items, it adds a fresh array built from them, then
 * writes the layer back. An empty or null list therefore just clears the key.
 */
#include "servicecfg.hpp"

namespace {

// Adds value under key, taking over the reference; false (value put) when json-c refuses.
bool AddMember(json_object *obj, const char *szKey, json_object *value)
{
    // A NULL value stands for an allocation that already failed, so it is reported as a failure
    // too.
    if (!value)
        return false;
    if (json_object_object_add(obj, szKey, value) != 0) {
        json_object_put(value);
        return false;
    }
    return true;
}

// A JSON array of the list's items in list order, gap items as "", duplicates kept; NULL when
// memory runs out.
json_object *ArrayOf(STR_LIST *pList)
{
    qelt::JsonPtr array(json_object_new_array());
    if (!array)
        return nullptr;
    for (int i = 0; i < pList->nItem; ++i) {
        const char *szItem = QLIBCListGet(pList, i);
        json_object *item = json_object_new_string(szItem ? szItem : "");
        // On every early return the JsonPtr releases the partly built array.
        if (!item)
            return nullptr;
        if (json_object_array_add(array.get(), item) != 0) {
            json_object_put(item);
            return nullptr;
        }
    }
    return array.release();
}

} // namespace

extern "C" int QELTServiceCfgConfigInfoSet(const char *szServ, int bit, STR_LIST *pList)
{
    const SERVICECFG_INFO_KEY *row = szServ ? qelt::ServiceCfgInfoRow(bit) : nullptr;
    if (!row) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    qelt::JsonPtr layer(QELTServiceCfgRootObjectGetByType(szServ, row->layer));
    if (!layer) {
        syslog(LOG_ERR, "%s:%d Failed to get json object for set service config info", __FILE__,
               __LINE__);
        return -1;
    }
    if (!json_object_is_type(layer.get(), json_type_object)) {
        QLIB_RECORD(QLIB_ERR_BAD_FORMAT);
        return -1;
    }

    json_object *container = layer.get();
    if (row->szParent) {
        container = qelt::JsonMember(layer.get(), row->szParent);
        if (!container || !json_object_is_type(container, json_type_object)) {
            // A parent that is absent or not an object is replaced by an empty object, dropping
            // whatever non-object value stood there.
            json_object_object_del(layer.get(), row->szParent);
            container = json_object_new_object();
            if (!AddMember(layer.get(), row->szParent, container)) {
                QLIB_RECORD(QLIB_ERR_OUT_OF_MEMORY);
                return -1;
            }
        }
    }
    json_object_object_del(container, row->szKey);
    if (pList && pList->nItem >= 1 && !AddMember(container, row->szKey, ArrayOf(pList))) {
        QLIB_RECORD(QLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    return QELTServiceCfgRootObjectSet(szServ, layer.get(), row->layer);
}
