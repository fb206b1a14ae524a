/*
 * Turns byte counts into the time the appliance's NOR flash would take to erase or program them,
 * multiplied by a scale read from the environment on every call, and sleeps that long when the
 * scale is positive. PaceWritten and PaceTakenIn share a per-process counter, so bytes already
 * paced when written are not paced again when a request later takes them in.
 */
#include "sim_pace.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace qeltsim {

namespace {

std::chrono::nanoseconds Scaled(double seconds, double scale)
{
    // Rounds to the nearest nanosecond: one byte at scale 1 is 1/262144 s, about 3814.7 ns, which
    // becomes 3815.
    return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(seconds * scale * 1e9)));
}

void Wait(std::chrono::nanoseconds time)
{
    if (time <= std::chrono::nanoseconds::zero())
        return;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(time);
    struct timespec left = {static_cast<time_t>(secs.count()),
                            static_cast<long>((time - secs).count())};
    // nanosleep writes the unslept remainder back into left, so after a signal the wait resumes
    // for only what is left.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// What this process's writes have paced and no request has taken in yet.
uint64_t gPacedAhead = 0;

} // namespace

double ParsePaceScale(const char *value)
{
    if (value == nullptr || *value == '\0')
        return 0;
    char *end = nullptr;
    const double scale = std::strtod(value, &end);
    // A zero, negative or NaN scale, or any character after the number, turns pacing off; an
    // infinite value passes and is then capped.
    if (*end != '\0' || std::isnan(scale) || scale <= 0)
        return 0;
    return scale > kMaxPaceScale ? kMaxPaceScale : scale;
}

double PaceScale()
{
    return ParsePaceScale(std::getenv(kPaceVariable));
}

std::chrono::nanoseconds EraseTime(uint64_t bytes, double scale)
{
    const double blocks = static_cast<double>(bytes) / static_cast<double>(kNorEraseBlock);
    return Scaled(blocks * std::chrono::duration<double>(kNorBlockEraseTime).count(), scale);
}

std::chrono::nanoseconds ProgramTime(uint64_t bytes, double scale)
{
    return Scaled(static_cast<double>(bytes) / static_cast<double>(kNorProgramBytesPerSecond),
                  scale);
}

void PaceErase(uint64_t bytes)
{
    if (const double scale = PaceScale(); scale > 0)
        Wait(EraseTime(bytes, scale));
}

void PaceProgram(uint64_t bytes)
{
    if (const double scale = PaceScale(); scale > 0)
        Wait(ProgramTime(bytes, scale));
}

void PaceWritten(uint64_t bytes)
{
    PaceProgram(bytes);
    gPacedAhead += bytes;
}

void PaceTakenIn(uint64_t bytes)
{
    // A take-in may cover more than was written (a whole partition file): the writes' pace stands
    // for all of it.
    if (gPacedAhead > 0) {
        // Example: with 0x1000 paced ahead, a take-in of 0x20000 clears the counter and returns
        // without waiting.
        gPacedAhead = bytes < gPacedAhead ? gPacedAhead - bytes : 0;
        return;
    }
    PaceProgram(bytes);
}

} // namespace qeltsim
