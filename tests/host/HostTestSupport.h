#pragma once

#include <juce_core/juce_core.h>

namespace hosttest
{
// The .vst3 bundle under test (a folder).
juce::File bundlePath();

// The temporary HOME the plug-in writes its log and preferences into.
juce::File sandboxHome();
} // namespace hosttest
