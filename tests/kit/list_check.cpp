/*
 * Checks the string list's single-block layout: a header, nItem pointer slots, free space, then
 * strings from pStrTop to the block's last byte, which is the shared empty byte that gap items
 * point at. ListLayoutOk checks the size equation and each item against that layout. CheckedList
 * owns one list and runs the check after each wrapped call, passing &p_ where the library may
 * replace the block.
 */
#include "list_check.hpp"

#include <cstdint>
#include <cstring>

namespace testkit {

namespace {

// Signed like pointer differences, so they mix with them in the arithmetic below.
constexpr intptr_t kHeader = sizeof(STR_LIST);
constexpr intptr_t kSlot = sizeof(char *);

char *const *ItemArray(const STR_LIST *p)
{
    // Item slots start right after the header, so one STR_LIST past p is the first slot.
    return reinterpret_cast<char *const *>(p + 1);
}

} // namespace

::testing::AssertionResult ListLayoutOk(const STR_LIST *p)
{
    if (!p)
        return ::testing::AssertionFailure() << "list is NULL";
    const char *start = reinterpret_cast<const char *>(p);
    const char *end = start + p->cbAlloc;
    if (p->cbAlloc < 512)
        return ::testing::AssertionFailure() << "cbAlloc " << p->cbAlloc << " below 512";
    if (p->nItem < 0 || p->cbFree < 0)
        return ::testing::AssertionFailure() << "nItem " << p->nItem << " cbFree " << p->cbFree;
    // Every gap item reads as "" through this byte, so it must be the block's last byte and stay
    // NUL.
    if (p->pEmpty != end - 1 || *p->pEmpty != '\0')
        return ::testing::AssertionFailure() << "pEmpty is not the block's last byte, or not NUL";
    const char *itemsEnd = start + kHeader + p->nItem * kSlot;
    if (p->pStrTop < itemsEnd || p->pStrTop > end)
        return ::testing::AssertionFailure() << "pStrTop outside the string area";
    // The shared empty byte counts among the string bytes. Example with 8-byte pointers: 3 items
    // and 20 string bytes leave cbFree = cbAlloc - kHeader - 24 - 20.
    const intptr_t sum = kHeader + p->nItem * kSlot + (end - p->pStrTop) + p->cbFree;
    if (sum != p->cbAlloc)
        return ::testing::AssertionFailure()
               << "header + items + strings + free = " << sum << ", cbAlloc = " << p->cbAlloc;
    char *const *items = ItemArray(p);
    for (int i = 0; i < p->nItem; i++) {
        const char *s = items[i];
        // Gap items are already covered by the pEmpty check above.
        if (s == p->pEmpty)
            continue;
        if (s < p->pStrTop || s >= end)
            return ::testing::AssertionFailure() << "item " << i << " outside the string area";
        // Bounded by the block's end, so an unterminated string is caught without reading past the
        // allocation.
        if (!memchr(s, '\0', static_cast<size_t>(end - s)))
            return ::testing::AssertionFailure() << "item " << i << " not terminated in the block";
    }
    if (p->nSortMode == QLIB_LIST_SORT_BYTES) {
        for (int i = 1; i < p->nItem; i++) {
            // Gap items compare as ""; checking neighbours is enough for the whole list to be
            // ordered.
            if (strcmp(items[i - 1], items[i]) > 0)
                return ::testing::AssertionFailure()
                       << "items " << i - 1 << " and " << i << " out of byte order";
        }
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::string> ListItems(const STR_LIST *p)
{
    std::vector<std::string> out;
    // A null list gives an empty vector.
    for (int i = 0; p && i < p->nItem; i++)
        out.emplace_back(ItemArray(p)[i]);
    return out;
}

std::vector<bool> ListGaps(const STR_LIST *p)
{
    std::vector<bool> out;
    for (int i = 0; p && i < p->nItem; i++)
        out.push_back(ItemArray(p)[i] == p->pEmpty);
    return out;
}

CheckedList::CheckedList(int cbSize) : p_(QLIBCListAlloc(cbSize))
{
    // A failed allocation shows as "list is NULL" after QLIBCListAlloc.
    Check("QLIBCListAlloc");
}

CheckedList::~CheckedList()
{
    QLIBCListFree(p_);
}

void CheckedList::Check(const char *szWhat) const
{
    // ADD_FAILURE marks the test failed but carries on, so the wrapped result still reaches the
    // caller.
    if (auto r = ListLayoutOk(p_); !r)
        ADD_FAILURE() << "after " << szWhat << ": " << r.message();
}

int CheckedList::Insert(int nIndex, const char *sz)
{
    // The list is passed by address so a call that moves the block updates p_ before the check
    // reads it.
    int r = QLIBCListInsert(&p_, nIndex, sz);
    Check("QLIBCListInsert");
    return r;
}

int CheckedList::Append(const char *sz)
{
    int r = QLIBCListAppend(&p_, sz);
    Check("QLIBCListAppend");
    return r;
}

int CheckedList::Prepend(const char *sz)
{
    int r = QLIBCListPrepend(&p_, sz);
    Check("QLIBCListPrepend");
    return r;
}

int CheckedList::Find(const char *sz)
{
    int r = QLIBCListFind(p_, sz);
    Check("QLIBCListFind");
    return r;
}

char *CheckedList::Get(int nIndex)
{
    char *r = QLIBCListGet(p_, nIndex);
    Check("QLIBCListGet");
    return r;
}

char *CheckedList::Remove(int nIndex)
{
    char *r = QLIBCListRemove(p_, nIndex);
    Check("QLIBCListRemove");
    return r;
}

char *CheckedList::RemoveFirst()
{
    char *r = QLIBCListRemoveFirst(p_);
    Check("QLIBCListRemoveFirst");
    return r;
}

char *CheckedList::RemoveLast()
{
    char *r = QLIBCListRemoveLast(p_);
    Check("QLIBCListRemoveLast");
    return r;
}

STR_LIST *CheckedList::Clear()
{
    STR_LIST *r = QLIBCListClear(p_);
    Check("QLIBCListClear");
    return r;
}

int CheckedList::Dump(const char *szSep, char *szBuf, int cbBuf)
{
    int r = QLIBCListDump2Str(p_, szSep, szBuf, cbBuf);
    Check("QLIBCListDump2Str");
    return r;
}

bool CheckedList::Expand()
{
    STR_LIST *pNew = QLIBCListExpand(p_);
    // p_ keeps the old block when expansion fails, and the check then runs on that block.
    if (pNew)
        p_ = pNew;
    Check("QLIBCListExpand");
    return pNew != nullptr;
}

} // namespace testkit
