#pragma once

// Look of the settings panel's circular close button: a dark disc with a cross that whitens under the mouse.
// Message thread only; holds no state.

#include <juce_gui_basics/juce_gui_basics.h>

namespace tv::ui
{
class PanelCloseButtonLookAndFeel : public juce::LookAndFeel_V4
{
public:
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour&, bool, bool) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool, bool) override;
};
} // namespace tv::ui
