/*
 * Removes items by index and hands back the removed string, which still points into the list's
 * block.
 */
#include <cstring>

#include "kit.hpp"
#include "list_block.hpp"
#include "qlibc_internal.hpp"

extern "C" char *QLIBCListRemove(STR_LIST *pList, int nIndex)
{
    if (!pList || nIndex < 0 || nIndex >= pList->nItem) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    char **items = qlibc::listblock::Items(pList);
    char *szItem = items[nIndex];
    // Shifts the later pointers down one slot; removing index 1 of 3 moves one pointer.
    std::memmove(items + nIndex, items + nIndex + 1,
                 static_cast<size_t>(pList->nItem - nIndex - 1) * sizeof(char *));
    pList->nItem--;
    // Only the slot comes back; the string's bytes stay until the block is repacked.
    pList->cbFree += qlibc::listblock::kSlot;
    // The returned pointer lives only as long as this block, which an expansion during a later
    // insert frees.
    return szItem;
}

extern "C" char *QLIBCListRemoveFirst(STR_LIST *pList)
{
    if (!pList) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return QLIBCListRemove(pList, 0);
}

extern "C" char *QLIBCListRemoveLast(STR_LIST *pList)
{
    if (!pList) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    // On an empty list nItem - 1 is -1, which the index check rejects.
    return QLIBCListRemove(pList, pList->nItem - 1);
}
