#pragma once

#include <juce_core/juce_core.h>

namespace tvy
{
// Studio identifier derived from the machine's platform UUID: the first 16 bytes of SHA-256 over a
// fixed salt and the UUID text, in the dashed 8-4-4-4-12 lower-case form. Empty when the UUID can't
// be read. Stateless; any thread.
juce::String getHardwareDerivedStudioId();

// The derivation alone, for a given UUID text (empty in, empty out).
juce::String deriveStudioIdFromPlatformUuid (const juce::String& platformUuid);
} // namespace tvy
