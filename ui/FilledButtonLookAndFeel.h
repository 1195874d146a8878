#pragma once

// Look of the window's plain action buttons (the settings overlays' "Got it", "Continue" and "Cancel",
// "Download Update" on the Updates page and "Download update" over a required update): a rounded fill
// in exactly the button's own colour and its caption in the settings buttons' 14-point font, instead of
// the framework's look (which re-saturates the colour, more so while the button has keyboard focus,
// and uses a larger font). Message thread only; holds no state.

#include <juce_gui_basics/juce_gui_basics.h>

namespace tv::ui
{
class FilledButtonLookAndFeel : public juce::LookAndFeel_V4
{
public:
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour&, bool, bool) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool, bool) override;
};
} // namespace tv::ui
