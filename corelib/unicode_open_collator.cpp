#include <atomic>
#include <unicode/ucol.h>

#include "kit.hpp"
#include "qlibc_internal.hpp"

namespace {
// Opened once and kept for the process; atomic so that a second thread cannot see it half-set.
std::atomic<UCollator *> gpCollator{nullptr};
} // namespace

extern "C" UCollator *QLIBCUnicodeOpenCollator(void)
{
    UCollator *pColl = gpCollator.load(std::memory_order_acquire);
    if (pColl)
        return pColl;
    // Not call_once: a failed open must be tried again by the next call.
    UErrorCode status = U_ZERO_ERROR;
    pColl = ucol_open("", &status);
    if (U_FAILURE(status) || !pColl) {
        if (pColl)
            ucol_close(pColl);
        QLIB_RECORD(QLIB_ERR_OPEN_FAILED);
        return nullptr;
    }
    UCollator *pExpected = nullptr;
    if (!gpCollator.compare_exchange_strong(pExpected, pColl, std::memory_order_acq_rel)) {
        // Another thread won the race: use its collator rather than leak ours.
        ucol_close(pColl);
        return pExpected;
    }
    return pColl;
}
