// The last-error record around a call that succeeds. That call appends to /dev/null, which a
// fault in the log's open could remove or replace: here it is the sandbox's own node.
#include <gtest/gtest.h>

#include "qlibc.h"
#include "sandbox.hpp"

namespace {

TEST(LastError, KeepsTheCallersPointerAndNothingResetsIt)
{
    SANDBOX_REQUIRED();
    static const char kFile[] = "list_insert.cpp";
    QLIBCErrorSet(QLIB_ERR_OUT_OF_MEMORY, kFile, 42);
    // A call that succeeds must leave the failure in place.
    ASSERT_EQ(QLIBCErrorLogSet("/dev/null", "ok"), 0);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(QLIBCErrorGetFile(), kFile);
    EXPECT_EQ(QLIBCErrorGetLine(), 42);
}

} // namespace
