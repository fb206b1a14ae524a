/*
 * Creates, frees and empties string-list blocks: allocation raises small or negative sizes to the
 * minimum block and lets InitEmpty lay out the header, while clearing resets the same fields in
 * place.
 */
#include <cstdlib>

#include "kit.hpp"
#include "list_block.hpp"
#include "qlibc_internal.hpp"

extern "C" STR_LIST *QLIBCListAlloc(int cbSize)
{
    const int32_t cb = cbSize > qlibc::listblock::kMinSize ? cbSize : qlibc::listblock::kMinSize;
    auto *pList = static_cast<STR_LIST *>(std::malloc(cb));
    if (!pList) {
        QLIB_RECORD(QLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    qlibc::listblock::InitEmpty(pList, cb);
    return pList;
}

extern "C" void QLIBCListFree(STR_LIST *pList)
{
    std::free(pList);
}

extern "C" STR_LIST *QLIBCListClear(STR_LIST *pList)
{
    if (!pList)
        return nullptr;
    // The block keeps its size, mode and shared empty byte; old strings are overwritten later.
    pList->nItem = 0;
    // With no item pointers left, everything past the header is free again.
    pList->cbFree = pList->cbAlloc - qlibc::listblock::kHeader;
    pList->pStrTop = qlibc::listblock::BlockEnd(pList);
    return pList;
}
