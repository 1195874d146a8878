/*
 * Draws the diagnostic button as a 1 px rounded outline with an 11-point caption. The passed
 * colour and hover/press flags are ignored, so only the enabled state changes its look.
 */
#include "ui/SettingsDiagnosticButtonLookAndFeel.h"

#include "ui/Fonts.h"
#include "ui/SettingsLookHelpers.h"
#include "ui/SettingsPalette.h"

namespace tv::ui
{
using namespace settings_palette;

void DiagnosticButtonLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&, bool, bool)
{
    g.setColour (button.isEnabled() ? kOffBorder : juce::Colour (0xFF333333));
    g.drawRoundedRectangle (settings_look::outlineRect (button), 4.0f, 1.0f);
}

void DiagnosticButtonLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    g.setColour (button.isEnabled() ? kTextSecondary : kQuietText);
    g.setFont (makeFont (11.0f));
    settings_look::drawCaption (g, button);
}
} // namespace tv::ui
