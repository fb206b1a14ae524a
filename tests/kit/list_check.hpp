// Checks of the string list's block layout, for tests of the list and of anything that fills one.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qlibc.h"

namespace testkit {

// Verifies the block's layout: the size equation, the shared empty byte, every item either a gap
// item or a terminated string inside the string area, and ascending order in sorted byte mode.
::testing::AssertionResult ListLayoutOk(const STR_LIST *pList);

// The items as strings, gap items as "".
std::vector<std::string> ListItems(const STR_LIST *pList);
// Which items are gap items (point at the shared empty byte).
std::vector<bool> ListGaps(const STR_LIST *pList);

// A list whose every operation is followed by the layout check, so a test cannot forget it.
// Results are returned unchanged; a broken layout fails the test naming the operation.
class CheckedList {
  public:
    explicit CheckedList(int cbSize = 0);
    ~CheckedList();
    CheckedList(const CheckedList &) = delete;
    CheckedList &operator=(const CheckedList &) = delete;

    STR_LIST *get() const { return p_; }
    STR_LIST **addr() { return &p_; }
    STR_LIST *operator->() const { return p_; }

    int Insert(int nIndex, const char *sz);
    int Append(const char *sz);
    int Prepend(const char *sz);
    int Find(const char *sz);
    char *Get(int nIndex);
    char *Remove(int nIndex);
    char *RemoveFirst();
    char *RemoveLast();
    STR_LIST *Clear();
    int Dump(const char *szSep, char *szBuf, int cbBuf);
    // Grows the list through QLIBCListExpand and keeps the new block.
    bool Expand();
    // For calls made directly on get()/addr(): checks the layout now.
    void Check(const char *szWhat) const;
    std::vector<std::string> Items() const { return ListItems(p_); }

  private:
    STR_LIST *p_;
};

} // namespace testkit
