/*
 * Appends the distinct strings of obj's array member key to the caller's list, skipping non-string
 * items and strings already present. A missing, null or non-array member adds nothing. The result
 * is the list's total item count, including items it held before the call.
 */
#include "servicecfg.hpp"

extern "C" int QELTServiceCfgListGetFromArray(json_object *obj, const char *key, STR_LIST **ppList)
{
    if (!obj || !key || !ppList || !*ppList) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    json_object *array = qelt::JsonMember(obj, key);
    if (!array || !json_object_is_type(array, json_type_array))
        return 0;
    const size_t count = json_object_array_length(array);
    for (size_t i = 0; i < count; ++i) {
        json_object *item = json_object_array_get_idx(array, i);
        if (!item || !json_object_is_type(item, json_type_string))
            continue;
        const char *szItem = json_object_get_string(item);
        if (QLIBCListFind(*ppList, szItem) >= 0)
            continue;
        // A short list would be written back as the service's whole list.
        if (QLIBCListAppend(ppList, szItem) < 0)
            return -1;
    }
    return (*ppList)->nItem;
}
