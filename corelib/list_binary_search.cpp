/*
 * Binary search over a sorted item range; a miss returns the complement of the insertion point.
 */
#include <cstring>

#include "kit.hpp"
#include "list_block.hpp"
#include "qlibc_internal.hpp"

extern "C" int QLIBCListBinarySearch(STR_LIST *pList, int nHigh, int nLow, const char *szItem,
                                     int bNoCase)
{
    // An empty range, e.g. nItem - 1 on an empty list, returns ~0: insert at 0, nothing recorded.
    if (nHigh == -1)
        return -1;
    // A range outside the item array would read past it.
    if (!pList || !szItem || nLow < 0 || nHigh >= pList->nItem) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    char **items = qlibc::listblock::Items(pList);
    int lo = nLow;
    int hi = nHigh;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        const int cmp = bNoCase ? QLIBCUnicodeUTF8StrCaseCmp(szItem, items[mid])
                                : std::strcmp(szItem, items[mid]);
        // A failed case-insensitive compare stops at the current low bound.
        if (bNoCase && cmp == -2)
            return ~lo;
        if (cmp < 0)
            hi = mid - 1;
        else if (cmp > 0)
            lo = mid + 1;
        else
            return mid;
    }
    return ~lo;
}
