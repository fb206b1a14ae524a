// The service store's reading side on arbitrary files: the validation, the layer rules a loaded
// document must meet, the merge and the config-info array reader; every fourth input is also
// written back through the store's writer and must read back as the same document with the
// same verdict. The first input byte picks the extras; the rest is the file.
#include <cstdlib>
#include <cstring>
#include <string>

#include <json-c/json.h>

#include "fuzz_files.hpp"
#include "qelt.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

struct Put {
    json_object *p;
    ~Put() { json_object_put(p); }
};

// Each row's array read into a fresh list: no string twice, only strings of that array.
void CheckLists(json_object *doc)
{
    for (const SERVICECFG_INFO_KEY *row = QELTServiceCfgInfoTableGet(); row->bit; ++row) {
        json_object *container = doc;
        if (row->szParent && !json_object_object_get_ex(doc, row->szParent, &container))
            continue;
        if (!container || !json_object_is_type(container, json_type_object))
            continue;
        STR_LIST *pList = QLIBCListAlloc(0);
        Check(pList != nullptr);
        const int n = QELTServiceCfgListGetFromArray(container, row->szKey, &pList);
        Check(n >= 0 && n == pList->nItem);
        json_object *array = nullptr;
        const bool bArray = json_object_object_get_ex(container, row->szKey, &array) && array &&
                            json_object_is_type(array, json_type_array);
        Check(bArray || n == 0);
        for (int i = 0; i < n; ++i) {
            const char *item = QLIBCListGet(pList, i);
            // An empty string is the list's shared empty item, which a search never finds.
            Check(item && (item[0] == '\0' || QLIBCListFind(pList, item) == i));
            bool bFound = false;
            for (size_t k = 0; bArray && !bFound && k < json_object_array_length(array); ++k) {
                json_object *e = json_object_array_get_idx(array, k);
                bFound = e && json_object_is_type(e, json_type_string) &&
                         std::strcmp(json_object_get_string(e), item) == 0;
            }
            Check(bFound);
        }
        QLIBCListFree(pList);
    }
}

// Laying doc over a base keeps the base's other members and takes doc's values, shared.
void CheckMerge(json_object *doc)
{
    Put base{json_tokener_parse(R"({"auto_start":"yes","zz_base_only":[1]})")};
    Check(base.p != nullptr);
    QELTServiceCfgRootObjectMerge(doc, base.p);
    json_object_object_foreach(doc, key, value)
    {
        json_object *merged = nullptr;
        Check(json_object_object_get_ex(base.p, key, &merged) && merged == value);
    }
    json_object *kept = nullptr;
    Check(json_object_object_get_ex(doc, "zz_base_only", &kept) ||
          (json_object_object_get_ex(base.p, "zz_base_only", &kept) && kept));

    const std::string before = json_object_to_json_string(doc);
    QELTServiceCfgRootObjectMerge(doc, doc);
    Check(before == json_object_to_json_string(doc));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const bool bWrite = (data[0] & 3) == 0;
    const std::string path = fuzz::WriteScratch("svc.cfg", data + 1, size - 1);

    QLIBCErrorSet(0, nullptr, 0);
    const int verdict = QELTServiceCfgValidate(path.c_str());
    Check(verdict == 0 || (verdict == -1 && QLIBCErrorGetCode() == QLIB_ERR_BAD_FORMAT));

    // What a layer loader reads: a document that passed validation is always an object.
    Put doc{json_object_from_file(path.c_str())};
    Check(verdict != 0 || (doc.p && json_object_is_type(doc.p, json_type_object)));
    if (!doc.p || !json_object_is_type(doc.p, json_type_object))
        return 0;

    CheckLists(doc.p);
    if (bWrite) {
        const std::string out = fuzz::ScratchDir() + "/out.cfg";
        Check(QELTServiceCfgRootObjectWrite(out.c_str(), doc.p) == 0);
        Put back{json_object_from_file(out.c_str())};
        // json-c reads a lax number such as "0E" or "00" as a value that it writes otherwise, so
        // the first write may normalise; from then on what is written reads back the same. As
        // text: a NaN never equals itself.
        Check(back.p != nullptr);
        const std::string again = fuzz::ScratchDir() + "/again.cfg";
        Check(QELTServiceCfgRootObjectWrite(again.c_str(), back.p) == 0);
        Put backAgain{json_object_from_file(again.c_str())};
        Check(backAgain.p && std::string(json_object_to_json_string(backAgain.p)) ==
                                 json_object_to_json_string(back.p));
        Check(QELTServiceCfgValidate(out.c_str()) == verdict);
    }
    CheckMerge(doc.p);
    return 0;
}
