#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kit.hpp"
#include "list_block.hpp"
#include "qlibc_internal.hpp"

namespace {

bool InsideBlock(STR_LIST *pList, const char *sz)
{
    // Compared as integers: the pointer may belong to any object.
    const auto p = reinterpret_cast<uintptr_t>(sz);
    return p >= reinterpret_cast<uintptr_t>(qlibc::listblock::BlockStart(pList)) &&
           p < reinterpret_cast<uintptr_t>(qlibc::listblock::BlockEnd(pList));
}

} // namespace

extern "C" int QLIBCListInsert(STR_LIST **ppList, int nIndex, const char *szItem)
{
    if (!ppList || !*ppList || !szItem || nIndex < 0) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    STR_LIST *pList = *ppList;
    const size_t cchItem = std::strlen(szItem);

    int32_t pos = nIndex;
    if (pList->nSortMode == QLIB_LIST_SORT_BYTES || pList->nSortMode == QLIB_LIST_SORT_NOCASE) {
        const int r = QLIBCListBinarySearch(pList, pList->nItem - 1, 0, szItem,
                                            pList->nSortMode == QLIB_LIST_SORT_NOCASE);
        pos = r >= 0 ? r : ~r;
    }

    // Computed wide: an index far past the end or a huge string must not wrap into a small
    // need. Whatever cannot fit a 32-bit block can never be had.
    const int64_t slots = pos < pList->nItem ? 1 : int64_t{pos} - pList->nItem + 1;
    const int64_t need = static_cast<int64_t>(cchItem) + 1 + slots * qlibc::listblock::kSlot;
    if (cchItem >= INT32_MAX || need > INT32_MAX - int64_t{qlibc::listblock::kHeader}) {
        QLIB_RECORD(QLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }

    // Growth frees the old block, so a string taken from this very list is copied first.
    kit::MallocPtr<char> saved;
    if (pList->cbFree < need && InsideBlock(pList, szItem)) {
        saved.reset(static_cast<char *>(std::malloc(cchItem + 1)));
        if (!saved) {
            QLIB_RECORD(QLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
        std::memcpy(saved.get(), szItem, cchItem + 1);
        szItem = saved.get();
    }
    while (pList->cbFree < need) {
        STR_LIST *pNew = QLIBCListExpand(pList);
        if (!pNew) {
            QLIB_RECORD(QLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
        pList = pNew;
        *ppList = pList;
    }

    // memmove: after a clear, a caller may still hold a string whose old bytes lie right here.
    pList->pStrTop -= cchItem + 1;
    std::memmove(pList->pStrTop, szItem, cchItem + 1);

    char **items = qlibc::listblock::Items(pList);
    if (pos < pList->nItem) {
        std::memmove(items + pos + 1, items + pos,
                     static_cast<size_t>(pList->nItem - pos) * sizeof(char *));
        pList->nItem++;
    } else {
        for (int32_t i = pList->nItem; i < pos; i++)
            items[i] = pList->pEmpty;
        pList->nItem = pos + 1;
    }
    items[pos] = pList->pStrTop;
    pList->cbFree -= static_cast<int32_t>(need);
    return pos;
}

extern "C" int QLIBCListAppend(STR_LIST **ppList, const char *szItem)
{
    if (!ppList || !*ppList || !szItem) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    return QLIBCListInsert(ppList, (*ppList)->nItem, szItem);
}

extern "C" int QLIBCListPrepend(STR_LIST **ppList, const char *szItem)
{
    if (!ppList || !*ppList || !szItem) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    return QLIBCListInsert(ppList, 0, szItem);
}
