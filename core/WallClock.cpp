/*
 * Returns wall-clock milliseconds unless a test has pinned them, in which case the pinned value
 * comes back; the pin is one process-wide atomic.
 */
#include "core/WallClock.h"
#include "core/TestSeamsCore.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <limits>

namespace
{
// Means "not pinned", so pinning exactly this value acts as unpinning.
constexpr int64_t kClockNotPinned = std::numeric_limits<int64_t>::min();

std::atomic<int64_t>& pinnedClockMs()
{
    static std::atomic<int64_t> value { kClockNotPinned };
    return value;
}
} // namespace

namespace tvy
{
int64_t wallClockMs()
{
    const auto pinned = pinnedClockMs().load();
    return pinned != kClockNotPinned ? pinned : static_cast<int64_t> (juce::Time::currentTimeMillis());
}
} // namespace tvy

namespace tv::testing
{
void pinWallClockMs (int64_t ms)
{
    pinnedClockMs() = ms;
}

void unpinWallClock()
{
    pinnedClockMs() = kClockNotPinned;
}
} // namespace tv::testing
