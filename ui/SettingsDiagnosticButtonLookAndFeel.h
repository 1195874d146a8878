#pragma once

// Look of the diagnostic button: an outline that darkens, with its caption, while a report is on its way.
// Message thread only; holds no state.

#include <juce_gui_basics/juce_gui_basics.h>

namespace tv::ui
{
class DiagnosticButtonLookAndFeel : public juce::LookAndFeel_V4
{
public:
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour&, bool, bool) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool, bool) override;
};
} // namespace tv::ui
