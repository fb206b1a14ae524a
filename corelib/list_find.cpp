/*
 * Returns the index of the first item equal to szItem byte for byte, or -1.
 */
#include <cstring>

#include "kit.hpp"
#include "list_block.hpp"
#include "qlibc_internal.hpp"

extern "C" int QLIBCListFind(STR_LIST *pList, const char *szItem)
{
    // A list in the no-case mode is refused with a bad-parameter record.
    if (!pList || !szItem || pList->nSortMode == QLIB_LIST_SORT_NOCASE) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (pList->nSortMode == QLIB_LIST_SORT_BYTES) {
        const int r = QLIBCListBinarySearch(pList, pList->nItem - 1, 0, szItem, 0);
        // A negative search result only means absent here.
        return r < 0 ? -1 : r;
    }
    char **items = qlibc::listblock::Items(pList);
    for (int i = 0; i < pList->nItem; i++) {
        if (items[i] != pList->pEmpty && std::strcmp(items[i], szItem) == 0)
            return i;
    }
    return -1;
}
