// A string list that cannot grow, for tests of callers that must fail when an append fails.
#pragma once

#include <functional>
#include <string>

#include "qlibc.h"

namespace testkit {

// Runs fn in a forked child (InChild) on a list that is full to its last few dozen bytes and in
// an address space that cannot hold the list's next growth, so the first append that needs
// room fails with 0x0200. The list starts with gap items and one "x"; fn sees its address.
// Answers fn's text, or a text starting "unbound:" when the limit does not bind (an emulator or
// an allocator keeping its own address space): the caller skips then.
std::string WithUngrowableList(const std::function<std::string(STR_LIST **ppList)> &fn);

} // namespace testkit
