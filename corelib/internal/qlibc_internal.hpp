// What the core library lends the libraries and the program above it, beside its public
// header: the one way to record the last error and an owner for its string lists. Never
// installed and never part of a public header.
#pragma once

#include "qlibc.h"

// __FILE__ is mapped to the path from the library's root by the build (see cmake/).
#define QLIB_RECORD(code) QLIBCErrorSet((code), __FILE__, __LINE__)

namespace qlibc {

// A string list freed on scope exit; addr() for the calls that may grow (move) it.
class ListOwner {
  public:
    explicit ListOwner(STR_LIST *pList) : p_(pList) {}
    ~ListOwner() { QLIBCListFree(p_); }
    ListOwner(const ListOwner &) = delete;
    ListOwner &operator=(const ListOwner &) = delete;
    STR_LIST *get() const { return p_; }
    STR_LIST *operator->() const { return p_; }
    STR_LIST **addr() { return &p_; }

  private:
    STR_LIST *p_;
};

} // namespace qlibc
