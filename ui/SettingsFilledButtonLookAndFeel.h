#pragma once

// Look of the settings panel's plain action buttons ("Got it", "Continue", "Cancel", "Download
// Update"): a rounded fill in exactly the button's own colour and its caption in the panel's button
// font, instead of the framework's look (which re-saturates the colour, more so while the button has
// keyboard focus, and uses a larger font). Message thread only; holds no state.

#include <juce_gui_basics/juce_gui_basics.h>

namespace tv::ui
{
class SettingsFilledButtonLookAndFeel : public juce::LookAndFeel_V4
{
public:
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour&, bool, bool) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool, bool) override;
};
} // namespace tv::ui
