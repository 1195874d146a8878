#pragma once

#include <chrono>
#include <cstdint>

namespace tvy
{
// Milliseconds of the monotonic clock: for time-outs and intervals, which a change of the wall
// clock must not stretch or cut short.
inline int64_t steadyClockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
}
} // namespace tvy
