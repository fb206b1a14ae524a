// The pace of the appliance's NOR flash, for a person watching a run: erasing and programming
// take the time they take on the appliance, times a scale. Off unless QELT_SIM_PACE holds the
// scale, so that tests and benchmarks run at the simulator's own speed.
#pragma once

#include <chrono>
#include <cstdint>

namespace qeltsim {

constexpr const char *kPaceVariable = "QELT_SIM_PACE";

// Typical figures of the appliance's NOR part: a 128 KiB block erases in half a second, and
// buffered programming writes 256 KiB a second.
constexpr uint64_t kNorEraseBlock = 0x20000;
constexpr std::chrono::milliseconds kNorBlockEraseTime{500};
constexpr uint64_t kNorProgramBytesPerSecond = 0x40000;
// A larger scale would make one erase outlast a test's patience.
constexpr double kMaxPaceScale = 10;

// The scale a value of QELT_SIM_PACE asks for: a number from 0 to kMaxPaceScale, larger ones
// taken as kMaxPaceScale; 0 (no pacing) for none, a negative or not-a-number value, or text after
// the number.
double ParsePaceScale(const char *value);
// The scale of this process's QELT_SIM_PACE.
double PaceScale();

// How long the appliance takes to erase or to program `bytes`, times `scale`.
std::chrono::nanoseconds EraseTime(uint64_t bytes, double scale);
std::chrono::nanoseconds ProgramTime(uint64_t bytes, double scale);

// Wait as long as erasing or programming `bytes` takes at the scale of QELT_SIM_PACE; return at
// once when it is off.
void PaceErase(uint64_t bytes);
void PaceProgram(uint64_t bytes);

// For bytes this process wrote straight into a partition file: they are paced at the write, and
// the request that takes them into the flash later must not pace them again.
void PaceWritten(uint64_t bytes);
// For bytes a request takes into the flash: paced unless this process's own writes, paced
// already, are what the request takes in.
void PaceTakenIn(uint64_t bytes);

} // namespace qeltsim
