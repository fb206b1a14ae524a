// Layout helpers shared by the list modules. The item array has no member of its own so that
// the header stays plain C; it starts right after the header, which is pointer-aligned.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlibc.h"

namespace qlibc::listblock {

static_assert(sizeof(STR_LIST) == 4 * sizeof(int32_t) + 2 * sizeof(char *),
              "the list header is four ints and two pointers, unpadded");
static_assert(sizeof(STR_LIST) % alignof(char *) == 0, "items follow the header directly");

constexpr int32_t kHeader = sizeof(STR_LIST);
constexpr int32_t kSlot = sizeof(char *);
constexpr int32_t kMinSize = 512;

inline char **Items(STR_LIST *pList)
{
    return reinterpret_cast<char **>(pList + 1);
}
inline char *BlockStart(STR_LIST *pList)
{
    return reinterpret_cast<char *>(pList);
}
inline char *BlockEnd(STR_LIST *pList)
{
    return BlockStart(pList) + pList->cbAlloc;
}

// The header of an empty list in a block of cbSize bytes (mode 0).
inline void InitEmpty(STR_LIST *pList, int32_t cbSize)
{
    pList->cbAlloc = cbSize;
    pList->nItem = 0;
    pList->cbFree = cbSize - kHeader;
    pList->nSortMode = 0;
    pList->pStrTop = BlockEnd(pList);
    pList->pEmpty = BlockEnd(pList) - 1;
    *pList->pEmpty = '\0';
}

} // namespace qlibc::listblock
