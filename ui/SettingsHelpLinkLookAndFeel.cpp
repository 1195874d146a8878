/*
 * Draws help-link buttons as a small grey caption centred on the button, with no background, so
 * they read as plain text links.
 */
#include "ui/SettingsHelpLinkLookAndFeel.h"

#include "ui/Fonts.h"
#include "ui/SettingsLookHelpers.h"
#include "ui/SettingsPalette.h"

namespace tv::ui
{
using namespace settings_palette;

void HelpLinkLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&, bool, bool)
{
    // The background is deliberately left unpainted.
    juce::ignoreUnused (g, button);
}

void HelpLinkLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    g.setColour (juce::Colour (0xFF444444));
    g.setFont (makeFont (11.0f));
    settings_look::drawCaption (g, button);
}
} // namespace tv::ui
