// The last-error record. The case around a logging call that succeeds writes to /dev/null and
// so runs in the sandbox (errors_sandbox_test.cpp).
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "qlibc.h"

namespace {

// Copy of one thread's last-error record, filled by ReadRecord so that a worker thread can hand
// its view to the main thread for checking after join.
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

TEST(LastError, NewThreadStartsEmpty)
{
    QLIBCErrorSet(QLIB_ERR_OPEN_FAILED, "main_thread.cpp", 7);
    Record seen{-1, "unset", -1};
    std::thread([&] { seen = ReadRecord(); }).join();
    EXPECT_EQ(seen.code, 0);
    EXPECT_EQ(seen.file, nullptr);
    EXPECT_EQ(seen.line, 0);
}

TEST(LastError, ThreadsKeepTheirOwnRecords)
{
    Record a{}, b{};
    std::thread ta([&] {
        QLIBCErrorSet(QLIB_ERR_READ_FAILED, "a.cpp", 1);
        // Yielding between set and read gives the other thread room to set its record in between;
        // shared storage would then show the other thread's code, file or line.
        std::this_thread::yield();
        a = ReadRecord();
    });
    std::thread tb([&] {
        QLIBCErrorSet(QLIB_ERR_WAIT_FAILED, "b.cpp", 2);
        std::this_thread::yield();
        b = ReadRecord();
    });
    ta.join();
    tb.join();
    EXPECT_EQ(a.code, QLIB_ERR_READ_FAILED);
    EXPECT_STREQ(a.file, "a.cpp");
    EXPECT_EQ(a.line, 1);
    EXPECT_EQ(b.code, QLIB_ERR_WAIT_FAILED);
    EXPECT_STREQ(b.file, "b.cpp");
    EXPECT_EQ(b.line, 2);
}

TEST(LastError, CodesAreSixteenBitWithLowByteZero)
{
    const int codes[] = {
        QLIB_ERR_VALUE_TOO_LONG,   QLIB_ERR_OUT_OF_MEMORY,
        QLIB_ERR_NOT_FOUND,        QLIB_ERR_EXISTS,
        QLIB_ERR_OPEN_FAILED,      QLIB_ERR_READ_FAILED,
        QLIB_ERR_WRITE_FAILED,     QLIB_ERR_BAD_PARAMETERS,
        QLIB_ERR_KEY_NOT_FOUND,    QLIB_ERR_SEEK_FAILED,
        QLIB_ERR_STAT_FAILED,      QLIB_ERR_RENAME_FAILED,
        QLIB_ERR_EXEC_FAILED,      QLIB_ERR_EMPTY_PATH,
        QLIB_ERR_BAD_OFFSET,       QLIB_ERR_CHECKSUM_MISMATCH,
        QLIB_ERR_MKDIR_FAILED,     QLIB_ERR_BAD_FORMAT,
        QLIB_ERR_UNICODE_FAILED,   QLIB_ERR_SYSTEM_FAILED,
        QLIB_ERR_FORK_FAILED,      QLIB_ERR_NOT_DIRECTORY,
        QLIB_ERR_BUFFER_TOO_SMALL, QLIB_ERR_WAIT_FAILED,
    };
    std::set<int> seen;
    for (int c : codes) {
        EXPECT_GT(c, 0);
        EXPECT_LE(c, 0xFFFF);
        // Each code must also differ from every other; insert returns false for a code listed
        // twice.
        EXPECT_EQ(c & 0xFF, 0) << std::hex << c;
        EXPECT_TRUE(seen.insert(c).second) << "duplicate code " << std::hex << c;
    }
}

} // namespace
