#pragma once

// Look of the quality choices and the beep ON/OFF buttons: green when chosen, an outlined card when not.
// Message thread only; holds no state.

#include <juce_gui_basics/juce_gui_basics.h>

namespace tv::ui
{
class SettingsQualityLookAndFeel : public juce::LookAndFeel_V4
{
public:
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour&, bool, bool) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool, bool) override;
};
} // namespace tv::ui
