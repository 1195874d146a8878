/*
 * Paints toggle buttons from their toggle state alone, ignoring the colour and hover and press
 * flags the button passes in: chosen is a filled green rounded rectangle with dark text, unchosen
 * a card fill with a one-pixel grey border and grey text.
 */
#include "ui/SettingsQualityLookAndFeel.h"

#include "ui/Fonts.h"
#include "ui/SettingsLookHelpers.h"
#include "ui/SettingsPalette.h"

namespace tv::ui
{
using namespace settings_palette;

void SettingsQualityLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&, bool, bool)
{
    const auto r = settings_look::outlineRect (button);
    if (button.getToggleState())
    {
        g.setColour (kAccentGreen);
        g.fillRoundedRectangle (r, 4.0f);
        // Return here so a chosen button gets no border over its fill.
        return;
    }
    g.setColour (kCard);
    g.fillRoundedRectangle (r, 4.0f);
    g.setColour (kOffBorder);
    g.drawRoundedRectangle (r, 4.0f, 1.0f);
}

void SettingsQualityLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    g.setColour (button.getToggleState() ? kAccentTextDark : kTextSecondary);
    g.setFont (makeFont (14.0f));
    settings_look::drawCaption (g, button);
}
} // namespace tv::ui
