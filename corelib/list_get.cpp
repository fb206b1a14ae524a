/*
 * Returns the item at nIndex in place; a gap slot yields the list's shared empty string.
 */
#include "kit.hpp"
#include "list_block.hpp"
#include "qlibc_internal.hpp"

extern "C" char *QLIBCListGet(STR_LIST *pList, int nIndex)
{
    if (!pList || nIndex < 0 || nIndex >= pList->nItem) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return qlibc::listblock::Items(pList)[nIndex];
}
