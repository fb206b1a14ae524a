/*
 * Reports whether the default info file sets supportuart2 to "yes", reading the file at most once
 * per process and returning the stored answer on later calls.
 */
#include <atomic>
#include <cstring>

#include "conf_flags.hpp"
#include "kit.hpp"
#include "qlibc.h"

namespace {
std::atomic<int> gAsked{0};
std::atomic<int> gAnswer{0};
} // namespace

extern "C" int QLIBCConfSupportUart2(void)
{
    if (gAsked.exchange(1, std::memory_order_relaxed) == 0) {
        char szValue[512] = {};
        // An absent key or a failed read (r <= 0) stores 0 for good.
        const int r = QLIBCFileGetKeyValue(qlibc::conf::kDefaultInfoFile, "supportuart2", szValue,
                                           sizeof szValue, 0);
        // Exactly "yes": unlike the other flags, case counts here.
        gAnswer.store(r > 0 && std::strcmp(szValue, "yes") == 0 ? 1 : 0, std::memory_order_relaxed);
    }
    return gAnswer.load(std::memory_order_relaxed);
}
