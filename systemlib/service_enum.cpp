#include <climits>
#include <cstring>

#include "kit_text.hpp"
#include "servicecfg.hpp"

extern "C" int QELTServiceEnum(STR_LIST **ppList)
{
    if (!ppList || !*ppList) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    qlibc::ListOwner paths(QLIBCListAlloc(512));
    if (!paths.get() || QELTServiceCfgEnum(paths.addr()) < 0)
        return -1;
    for (int i = 0; i < paths.get()->nItem; ++i) {
        const char *szPath = QLIBCListGet(paths.get(), i);
        const char *szSlash = szPath ? std::strrchr(szPath, '/') : nullptr;
        // Room for any file name, so the ".cfg" dropped below is always the name's own.
        char szName[NAME_MAX + 1];
        kit::CopyField(szName, szSlash ? szSlash + 1 : (szPath ? szPath : ""));
        const size_t cbName = std::strlen(szName);
        szName[cbName < 4 ? 0 : cbName - 4] = '\0';
        // A list missing a service would be taken for the whole store.
        if (QLIBCListAppend(ppList, szName) < 0)
            return -1;
    }
    return 0;
}
