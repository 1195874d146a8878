#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Look of the link field and of the pop-up menus opened from it (dark menu, green highlight).
// Message thread only; holds no state beyond its colours.
class MenuLookAndFeel : public juce::LookAndFeel_V4
{
public:
    MenuLookAndFeel();

    void drawPopupMenuBackground (juce::Graphics&, int width, int height) override;
    juce::Font getPopupMenuFont() override;
};
