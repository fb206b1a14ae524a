// The 16 MiB NOR flash the flash benchmarks run on: erase block 128 KiB, RedBoot 256 KiB,
// zImage 4 MiB, rd.gz 10.5 MiB, vendor 1 MiB, RedBoot Config and FIS Directory 128 KiB each.
#pragma once

#include <cstdint>
#include <vector>

#include "qeltsim.hpp"

namespace bench {

inline constexpr uint32_t kNor16EraseBlock = 0x20000;
inline constexpr uint32_t kNor16Size = 0x1000000;

// clang-format off
inline const std::vector<qeltsim::FlashPartition> kNor16Layout = {
    {"RedBoot",        0x0000000, 0x040000},
    {"zImage",         0x0040000, 0x400000},
    {"rd.gz",          0x0440000, 0xA80000},
    {"vendor",         0x0EC0000, 0x100000},
    {"RedBoot Config", 0x0FC0000, 0x020000},
    {"FIS Directory",  0x0FE0000, 0x020000},
};
// clang-format on

} // namespace bench
