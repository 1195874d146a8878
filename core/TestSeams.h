#pragma once

// In-process overrides for tests. These live in the static library only: the plug-in bundle exports
// nothing but its VST3 entry points, so no host can reach them.

#include <juce_core/juce_core.h>
#include <string>

namespace tv::testing
{
void setServiceBaseUrl (const juce::String& url);
void setCaBundlePath (const std::string& path);
} // namespace tv::testing
