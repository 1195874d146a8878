#pragma once

// In-process overrides of the core's clock and machine identifier, for tests. Like TestSeams.h they
// live in the static library only and are not exported from the bundle.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>

namespace tv::testing
{
// Holds tvy::wallClockMs() at the given value until unpinned.
void pinWallClockMs (int64_t ms);
void unpinWallClock();

// Replaces the files the machine identifier is read from (in order); an empty list means none can be read.
void setMachineIdPaths (const juce::StringArray& paths);
// Back to /etc/machine-id, then /var/lib/dbus/machine-id.
void resetMachineIdPaths();

// Runs on the refreshing thread between the lock refresh's "still held" test and its write of the
// record, so a test can land a stop exactly there. Empty: nothing runs.
void setLockRefreshWriteHook (std::function<void()> hook);
} // namespace tv::testing
