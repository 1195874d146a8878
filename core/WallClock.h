#pragma once

#include <cstdint>

namespace tvy
{
// Wall-clock milliseconds since 1970 (juce::Time::currentTimeMillis()). The one clock behind the lock
// file's time stamps and the project state's save time, so tests can pin it.
int64_t wallClockMs();
} // namespace tvy
