#pragma once

#include <juce_core/juce_core.h>

namespace tv::ui
{
// Opens an http(s) address in the user's default browser, without a shell. Refuses anything else
// (with a log line) and returns whether a browser was launched.
bool openWebAddress (const juce::String& url);
} // namespace tv::ui
