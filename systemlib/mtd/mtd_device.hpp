// What the MTD operations share: the request numbers and the opening step of the erase and
// lock operations.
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

// Opens szDev read-write and reads its geometry into info, logging under szFunc's name as the
// erase and lock operations do; an empty descriptor on failure.
kit::UniqueFd OpenWithInfo(const char *szFunc, const char *szDev, mtd_info_user &info);

} // namespace qelt::mtd
