#pragma once

// In-process overrides for tests. These live in the static library only: the plug-in bundle exports
// nothing but its VST3 entry points, so no host can reach them.

#include <juce_core/juce_core.h>
#include <cstdint>
#include <string>

namespace tv::testing
{
void setServiceBaseUrl (const juce::String& url);
void setCaBundlePath (const std::string& path);
// Replaces the grace a destroyed processor gives a session DELETE not yet sent; 0 restores the
// shipped value.
void setUnsentDeleteGraceMs (int64_t ms);
// Replaces the grace a destroyed processor gives the reply of a session DELETE that went out; 0
// restores the shipped value.
void setUnloadDeleteGraceMs (int64_t ms);
} // namespace tv::testing
