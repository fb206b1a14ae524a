#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kit.hpp"
#include "list_block.hpp"
#include "qlibc_internal.hpp"

extern "C" STR_LIST *QLIBCListExpand(STR_LIST *pList)
{
    if (!pList) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    // Sizes are 32-bit on the appliance: a block that cannot double within that is as good as
    // an allocation that failed.
    const int64_t cbNew = int64_t{pList->cbAlloc} * 2;
    if (cbNew > INT32_MAX) {
        QLIB_RECORD(QLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    auto *pNew = static_cast<STR_LIST *>(std::malloc(static_cast<size_t>(cbNew)));
    if (!pNew) {
        QLIB_RECORD(QLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    qlibc::listblock::InitEmpty(pNew, static_cast<int32_t>(cbNew));
    pNew->nItem = pList->nItem;
    pNew->nSortMode = pList->nSortMode;

    // Repack in item order from the block's end down; bytes of removed items are left behind.
    char **oldItems = qlibc::listblock::Items(pList);
    char **newItems = qlibc::listblock::Items(pNew);
    for (int32_t i = 0; i < pList->nItem; i++) {
        pNew->cbFree -= qlibc::listblock::kSlot;
        if (oldItems[i] == pList->pEmpty) {
            newItems[i] = pNew->pEmpty;
            continue;
        }
        const size_t cb = std::strlen(oldItems[i]) + 1;
        pNew->pStrTop -= cb;
        std::memcpy(pNew->pStrTop, oldItems[i], cb);
        newItems[i] = pNew->pStrTop;
        pNew->cbFree -= static_cast<int32_t>(cb);
    }
    std::free(pList);
    return pNew;
}
