// Scratch files for fuzz targets whose parsers read paths: one private directory per process
// (under TMPDIR, else /dev/shm or /tmp), removed at exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// The process's scratch directory (made on first use).
const std::string &ScratchDir();
// Writes data to <scratch>/<name> (replacing it) and returns the path; aborts on failure.
std::string WriteScratch(const std::string &name, const uint8_t *data, size_t size);

} // namespace fuzz
