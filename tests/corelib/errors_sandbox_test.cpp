// The last-error record around a call that succeeds. That call appends to /dev/null, which a
// fault in the log's open could remove or replace: here it is the sandbox's own node.
#include <gtest/gtest.h>

#include "qlibc.h"
#include "sandbox.hpp"

namespace {

struct Record {
    int code;
    const char *file;
    int line;
};

Record ReadRecord()
{
    // Code, file, line: the order callers read them in.
    Record r;
    r.code = QLIBCErrorGetCode();
    r.file = QLIBCErrorGetFile();
    r.line = QLIBCErrorGetLine();
    return r;
}

TEST(LastError, KeepsTheCallersPointerAndNothingResetsIt)
{
    SANDBOX_REQUIRED();
    static const char kFile[] = "list_insert.cpp";
    QLIBCErrorSet(QLIB_ERR_OUT_OF_MEMORY, kFile, 42);
    // A call that succeeds must leave the failure in place.
    ASSERT_EQ(QLIBCErrorLogSet("/dev/null", "ok"), 0);
    Record r = ReadRecord();
    EXPECT_EQ(r.code, QLIB_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(r.file, kFile);
    EXPECT_EQ(r.line, 42);
}

} // namespace
