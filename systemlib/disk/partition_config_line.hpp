// The line of "sfdisk -l -uS -N<n>" that the partition query reads, shared by the query and the
// fuzz target of its parser.
#pragma once

#include <cstdint>
#include <string_view>

namespace qelt::disk {

struct PartitionConfig {
    uint64_t startSector;
    uint32_t partitionId;
    int64_t sectorCount;
};

// Reads the start sector (column 2), sector count (column 4) and hexadecimal id (column 5) of a
// line without its line feed; false, with *pConfig untouched, when the line is refused.
bool ParsePartitionLine(std::string_view line, PartitionConfig *pConfig);

} // namespace qelt::disk
