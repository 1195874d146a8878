#pragma once

// Drawing steps shared by the settings looks.

#include <juce_gui_basics/juce_gui_basics.h>

namespace tv::ui::settings_look
{
// The button's bounds shrunk by half a pixel, so a 1-pixel outline lands on whole pixels.
inline juce::Rectangle<float> outlineRect (const juce::Component& c)
{
    return { 0.5f, 0.5f, juce::jmax (0.0f, static_cast<float> (c.getWidth()) - 1.0f),
             juce::jmax (0.0f, static_cast<float> (c.getHeight()) - 1.0f) };
}

inline void drawCaption (juce::Graphics& g, const juce::Button& button)
{
    g.drawText (button.getButtonText(), button.getLocalBounds(), juce::Justification::centred, true);
}
} // namespace tv::ui::settings_look
