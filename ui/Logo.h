#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace tv::ui
{
// The maker's logo as SVG text, embedded in the binary (nothing is read from disk).
juce::String logoSvgText();

// The logo as a drawable; null when the SVG does not parse.
std::unique_ptr<juce::Drawable> makeLogoDrawable();
// The same for any SVG text (the window draws no logo when this fails).
std::unique_ptr<juce::Drawable> makeDrawableFromSvg (const juce::String& svgText);
} // namespace tv::ui
