// What the operations of the second flash engine share inside the updater.
#pragma once

#include <cstdint>

#include "updater.h"

static_assert(sizeof(MSYS_PARTITION_INFO) == 64, "the table read fills 64 bytes");
static_assert(sizeof(MSYS_PARTITION_UNITS) == 32, "the partition request reads 32 bytes");

namespace updt::msys {

constexpr uint32_t kUnit = UPDT_MSYS_UNIT_SIZE;
constexpr int kPartitions = UPDT_MSYS_PARTITION_COUNT;
constexpr const char *kTableDevice = "/dev/mtd0";

// The kernel's own numbers. Two of them encode a 4-byte (32-bit pointer) argument although they
// carry 32 and 64 bytes, so they cannot be derived with _IOW/_IOR.
constexpr unsigned long kRequestFormat = 0x40044D18ul;    // argument: the unit count itself
constexpr unsigned long kRequestPartition = 0x40044D19ul; // argument: MSYS_PARTITION_UNITS *
constexpr unsigned long kRequestTable = 0x80044D1Aul;     // argument: MSYS_PARTITION_INFO *

// Every operation that reads eight entries needs eight named ones whose names fit the 16-byte
// name field of a record.
bool PatchTableCoversFlash();

// The backup copy of the partition record rec names: <updater dir>/b@ckup/mtd_<name>. False when
// it does not fit.
bool BackupPath(char (&szPath)[256], const fis_image_desc &rec);

// "/bin/dd if=<src> of=/dev/mtd<j> bs=16384", source and device quoted as one shell word each,
// with count=<nCount> when nCount is not 0. False (logged for szFunc) when it does not fit.
bool DdCommand(char (&szCmd)[256], const char *szSrc, int j, uint32_t nCount, const char *szFunc);

// Units of a partition of cbSize bytes, rounded up.
inline uint32_t UnitsOf(uint32_t cbSize, uint32_t cbUnit)
{
    return cbSize / cbUnit + (cbSize % cbUnit != 0 ? 1 : 0);
}

} // namespace updt::msys
