/*
 * Draws the close button as a filled dark circle in its outline rectangle, with a 10 x 10 cross
 * stroked 1.5 px at its centre. The button colour and highlight flags passed in are ignored.
 */
#include "ui/SettingsCloseButtonLookAndFeel.h"

#include "ui/Fonts.h"
#include "ui/SettingsLookHelpers.h"
#include "ui/SettingsPalette.h"

namespace tv::ui
{
using namespace settings_palette;

void PanelCloseButtonLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&, bool, bool)
{
    g.setColour (juce::Colour (0xFF2A2A2A));
    g.fillEllipse (settings_look::outlineRect (button));
}

void PanelCloseButtonLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    const float cx = static_cast<float> (button.getWidth()) * 0.5f;
    const float cy = static_cast<float> (button.getHeight()) * 0.5f;
    // Passing false counts only the button itself as hovered, not its children.
    g.setColour (button.isMouseOver (false) ? juce::Colours::white : juce::Colour (0xFFAAAAAA));
    juce::Path cross;
    cross.startNewSubPath (cx - 5.0f, cy - 5.0f);
    cross.lineTo (cx + 5.0f, cy + 5.0f);
    cross.startNewSubPath (cx + 5.0f, cy - 5.0f);
    cross.lineTo (cx - 5.0f, cy + 5.0f);
    g.strokePath (cross, juce::PathStrokeType (1.5f));
}
} // namespace tv::ui
