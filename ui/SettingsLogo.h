#pragma once

// The embedded logo as a drawable for the settings panel; null when the resource is missing or its
// SVG does not parse.

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace tv::ui
{
std::unique_ptr<juce::Drawable> makeSettingsLogo();
} // namespace tv::ui
