// Pins the layout of every record that crosses the libraries' boundary. Expected sizes are
// derived from the target's own pointer size, so the same table holds on x86-64 and armhf.
#include <gtest/gtest.h>

#include <cstddef>

#include "updater.h"

namespace {

constexpr size_t kPtr = sizeof(void *);
constexpr size_t AlignUp(size_t n, size_t a)
{
    return (n + a - 1) / a * a;
}

TEST(Layout, LastError)
{
    EXPECT_EQ(offsetof(LAST_ERROR, code), 0u);
    EXPECT_EQ(offsetof(LAST_ERROR, file), AlignUp(4, kPtr));
    EXPECT_EQ(offsetof(LAST_ERROR, line), AlignUp(4, kPtr) + kPtr);
    EXPECT_EQ(sizeof(LAST_ERROR), AlignUp(AlignUp(4, kPtr) + kPtr + 4, kPtr));
}

} // namespace
