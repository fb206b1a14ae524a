// What the MTD operations share: the request numbers and the opening steps.
#pragma once

#include "kit.hpp"
#include "qelt.h"

namespace qelt::mtd {

// Literal on purpose: the appliance kernel's own requests encode the size of a 32-bit
// record, which _IOW on a 64-bit build would get wrong, and the numbers are the ABI.
constexpr unsigned long kMemGetInfo = 0x80204D01ul;
constexpr unsigned long kMemErase = 0x40084D02ul;
constexpr unsigned long kMemLock = 0x40084D05ul;
constexpr unsigned long kMemUnlock = 0x40084D06ul;
constexpr unsigned long kSetPartitionRange = 0x40084D16ul;
constexpr unsigned long kSetFisEntry = 0x401C4D17ul;

// Opens szDev read-write; an empty descriptor on failure, logged under the caller's function
// szFunc and line nLine, the place that failed.
kit::UniqueFd Open(const char *szFunc, int nLine, const char *szDev);
// Open, then reads the geometry into info as the erase and lock operations do, logged likewise.
kit::UniqueFd OpenWithInfo(const char *szFunc, int nLine, const char *szDev, mtd_info_user &info);

} // namespace qelt::mtd
