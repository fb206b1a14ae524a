// The arithmetic of the power-on schedule, apart from the clock and the driver so that tests
// can give it any zone. Internal to the external module.
#pragma once

#include <ctime>

#include "qelt.h"

namespace qelt::external {

// Seconds to add to a local time of the zone in force (TZ, else /etc/localtime) to obtain UTC
// at `now`, daylight saving included.
long LocalToUtcSeconds(time_t now);

// Writes into out a zeroed schedule with in's nTime and bEnable and its first nTime entries
// moved by lToUtc seconds (LocalToUtcSeconds), the weekday masks shifted with the day. false, with
// out unspecified, when nTime is outside 0..100, a used entry is past 23:59, or lToUtc is so large
// that an entry would move by more than one day.
bool ConvertToUtc(const AUTO_POWER_ON &in, AUTO_POWER_ON &out, long lToUtc);

} // namespace qelt::external
