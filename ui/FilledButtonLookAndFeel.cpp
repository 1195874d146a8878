#include "ui/FilledButtonLookAndFeel.h"

#include "ui/Fonts.h"
#include "ui/SettingsLookHelpers.h"
#include "ui/SettingsPalette.h"

namespace tv::ui
{
using namespace settings_palette;

void FilledButtonLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                                            bool, bool)
{
    const auto r = settings_look::outlineRect (button);
    const auto fill = button.findColour (juce::TextButton::buttonColourId);
    g.setColour (fill);
    g.fillRoundedRectangle (r, 4.0f);

    // A card-coloured button (Cancel) would vanish on the overlay's card: it gets the outline of the
    // panel's unselected choices.
    if (fill == kCard)
    {
        g.setColour (kOffBorder);
        g.drawRoundedRectangle (r, 4.0f, 1.0f);
    }
}

void FilledButtonLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    g.setColour (button.findColour (juce::TextButton::textColourOffId));
    g.setFont (makeFont (14.0f));
    settings_look::drawCaption (g, button);
}
} // namespace tv::ui
