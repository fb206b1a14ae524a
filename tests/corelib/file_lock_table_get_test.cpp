/*
 * Tests the per-thread lock-file table returned by QLIBCFileLockTableGet. The table holds 28 rows
 * of path, single flag bit, stream and two state words, followed by an empty terminator row. A
 * thread gets the same table on every call, and another thread gets a different one.
 * QLIBCFileLockTableCloseAll closes the streams of the lock rows, and so do the end of a thread
 * and the child side of any fork. Each case runs in a fresh thread so that it starts without a
 * table.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>

#include "proc_child.hpp"
#include "qlibc.h"

namespace {

// Runs fn in a thread of its own, so each case starts without a table and ends with the
// thread's destructor.
template <typename F> void InFreshThread(F fn)
{
    // Joining makes the thread's end, which closes its table, happen before the caller checks
    // anything.
    std::thread(fn).join();
}

// F_GETFD fails with -1 on a closed descriptor, so this tells whether fclose really reached the
// descriptor.
bool IsOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

TEST(FileLockTable, RowsHoldTheLockFilesAndOneBitEach)
{
    InFreshThread([] {
        FILE_LOCK_ENTRY *t = QLIBCFileLockTableGet();
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t[0].szPath, "/run/qeltsdk/lock/lock_qeltinfo");
        EXPECT_EQ(t[0].bit, 0x800u);
        EXPECT_STREQ(t[5].szPath, "/run/qeltsdk/lock/lock_smb");
        EXPECT_EQ(t[5].bit, 0x40u);
        EXPECT_STREQ(t[26].szPath, "/run/qeltsdk/lock/lock_sshd_refernce");
        EXPECT_EQ(t[27].bit, 0x80000000u);
        // Each row's bit must be a power of two (x & (x - 1) clears the lowest set bit, e.g. 0x40
        // & 0x3F is 0) and must not already be in all.
        uint32_t all = 0;
        for (int i = 0; i < QLIBC_LOCK_FILE_COUNT; ++i) {
            EXPECT_EQ(std::strncmp(t[i].szPath, "/run/qeltsdk/lock/lock_", 23), 0) << i;
            EXPECT_EQ(t[i].bit & (t[i].bit - 1), 0u) << "row " << i << " has several bits";
            EXPECT_EQ(all & t[i].bit, 0u) << "row " << i << " repeats a bit";
            all |= t[i].bit;
            EXPECT_EQ(t[i].fp, nullptr);
            EXPECT_EQ(t[i].nState1, 0);
            EXPECT_EQ(t[i].nState2, 0);
        }
        // 0xFFFFFFF0 has 28 bits set, exactly one for each of the 28 rows.
        EXPECT_EQ(all, 0xFFFFFFF0u); // bits 0x10 to 0x80000000, none of 0x1 to 0x8
        // The terminator row has an empty path and no bit; the close-all walk stops there.
        EXPECT_STREQ(t[QLIBC_LOCK_FILE_COUNT].szPath, "");
        EXPECT_EQ(t[QLIBC_LOCK_FILE_COUNT].bit, 0u);
    });
}

TEST(FileLockTable, CloseAllMakesTheThreadsTableOnce)
{
    // The main thread's table is taken first so that the new thread's table can be shown to differ
    // from it.
    FILE_LOCK_ENTRY *mainTable = QLIBCFileLockTableGet();
    ASSERT_NE(mainTable, nullptr);
    InFreshThread([mainTable] {
        // CloseAll called before any Get in this thread still answers 0, and the next Get returns
        // a table that later calls return again.
        EXPECT_EQ(QLIBCFileLockTableCloseAll(), 0);
        FILE_LOCK_ENTRY *t = QLIBCFileLockTableGet();
        EXPECT_NE(t, nullptr);
        EXPECT_EQ(QLIBCFileLockTableGet(), t);
        EXPECT_NE(t, mainTable);
    });
}

// The close-all walks the 28 lock-file rows and stops at the terminator; it clears only the
// first state word.
TEST(FileLockTable, CloseAllClosesTheRowsUpToTheTerminator)
{
    InFreshThread([] {
        FILE_LOCK_ENTRY *t = QLIBCFileLockTableGet();
        ASSERT_NE(t, nullptr);
        // Three real streams on /dev/null go into the first row, the last row and the terminator
        // row.
        FILE *first = fopen("/dev/null", "r");
        FILE *last = fopen("/dev/null", "r");
        FILE *beyond = fopen("/dev/null", "r");
        ASSERT_TRUE(first && last && beyond);
        // The descriptors are saved now, because fileno must not be used on a stream after it is
        // closed.
        const int fdFirst = fileno(first), fdLast = fileno(last);
        t[0].fp = first;
        t[27].fp = last;
        t[QLIBC_LOCK_FILE_COUNT].fp = beyond;
        t[3].nState1 = 5;
        t[3].nState2 = 6;
        EXPECT_EQ(QLIBCFileLockTableCloseAll(), 0);
        EXPECT_EQ(t[0].fp, nullptr);
        EXPECT_EQ(t[27].fp, nullptr);
        EXPECT_FALSE(IsOpen(fdFirst));
        EXPECT_FALSE(IsOpen(fdLast));
        // The terminator's stream survives the close-all, which shows the walk ends before it; the
        // second state word of row 3 also stays 6.
        EXPECT_EQ(t[QLIBC_LOCK_FILE_COUNT].fp, beyond);
        EXPECT_TRUE(IsOpen(fileno(beyond)));
        EXPECT_EQ(t[3].nState1, 0);
        EXPECT_EQ(t[3].nState2, 6);
        // The row is cleared before the test closes the stream itself, so the table's end at
        // thread exit never sees a closed stream.
        t[QLIBC_LOCK_FILE_COUNT].fp = nullptr;
        fclose(beyond);
    });
}

TEST(FileLockTable, ThreadEndClosesItsLockFiles)
{
    int fd = -1;
    // The descriptor is captured by reference so that it can be checked after the thread and its
    // table are gone.
    InFreshThread([&fd] {
        FILE_LOCK_ENTRY *t = QLIBCFileLockTableGet();
        ASSERT_NE(t, nullptr);
        t[2].fp = fopen("/dev/null", "r");
        ASSERT_NE(t[2].fp, nullptr);
        fd = fileno(t[2].fp);
    });
    // This first confirms that the thread got as far as opening the stream.
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(IsOpen(fd));
}

// Any fork, not only the library's own, leaves the child's table closed and the parent's as
// it was.
TEST(FileLockTable, ForkChildGetsEveryRowClosed)
{
    InFreshThread([] {
        FILE_LOCK_ENTRY *t = QLIBCFileLockTableGet();
        ASSERT_NE(t, nullptr);
        t[0].fp = fopen("/dev/null", "r");
        ASSERT_NE(t[0].fp, nullptr);
        t[0].nState1 = 7;
        t[0].nState2 = 7;
        t[9].nState2 = 7;
        const int fd = fileno(t[0].fp);
        // In the child the table keeps its address, but every row is cleared and row 0's
        // descriptor is closed. Each failed check returns its own code, 10, 11 or 12.
        int rc = proctest::InChild([t, fd] {
            if (QLIBCFileLockTableGet() != t)
                return 10;
            for (int i = 0; i < QLIBC_LOCK_FILE_COUNT; ++i) {
                if (t[i].fp || t[i].nState1 || t[i].nState2)
                    return 11;
            }
            errno = 0;
            return fcntl(fd, F_GETFD) == -1 && errno == EBADF ? 0 : 12;
        });
        EXPECT_EQ(rc, 0);
        // The parent's stream and state words are unchanged by the fork; the final CloseAll closes
        // the stream in this thread.
        EXPECT_TRUE(IsOpen(fd));
        EXPECT_EQ(t[0].nState1, 7);
        EXPECT_EQ(t[0].nState2, 7);
        EXPECT_EQ(QLIBCFileLockTableCloseAll(), 0);
    });
}

} // namespace
