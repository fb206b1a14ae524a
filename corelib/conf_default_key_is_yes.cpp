#include <atomic>
#include <strings.h>

#include "conf_flags.hpp"
#include "kit.hpp"
#include "qlibc.h"

namespace {

// The first call marks the flag asked before it reads, so whatever it answers (0 after a failed
// read too) holds for the process. Atomic only so that a second thread is no data race.
struct CachedFlag {
    std::atomic<int> asked{0};
    std::atomic<int> answer{0};

    template <typename Read> int Get(Read read)
    {
        if (asked.exchange(1, std::memory_order_relaxed) == 0)
            answer.store(read(), std::memory_order_relaxed);
        return answer.load(std::memory_order_relaxed);
    }
};

CachedFlag gUsbkorvane;
CachedFlag gSupportRaid;

} // namespace

extern "C" int QLIBCConfDefaultKeyIsYes(const char *szKey)
{
    if (!szKey)
        return 0;
    // Five bytes: a value of five characters or more fails the read, "yes!!" included.
    char szValue[5] = {};
    if (QLIBCFileGetKeyValue(qlibc::conf::kDefaultInfoFile, szKey, szValue, sizeof szValue, 0) < 0)
        return 0;
    return strcasecmp(szValue, "yes") == 0 ? 1 : 0;
}

extern "C" int QLIBCConfIsUsbkorvane(void)
{
    return gUsbkorvane.Get([] { return QLIBCConfDefaultKeyIsYes("usbkorvane"); });
}

extern "C" int QLIBCConfSupportRaid(void)
{
    return gSupportRaid.Get([] { return QLIBCConfDefaultKeyIsYes("supportraid"); });
}
