#pragma once

#include <juce_core/juce_core.h>

namespace tv::ui
{
// Opens a web address in the user's browser: xdg-open is started with the address as one argument
// (never through a shell), and only http(s) addresses made of URL characters are accepted; anything
// else is refused with a log line. Returns whether the opener was started. Message thread.
bool openWebAddress (const juce::String& url);

// Whether openWebAddress would accept the address.
bool isOpenableWebAddress (const juce::String& url);
} // namespace tv::ui

namespace tv::testing
{
// Replaces the opener program (xdg-open) for tests; an empty path restores it. Not exported from the bundle.
void setWebAddressOpener (const juce::String& programPath);
} // namespace tv::testing
