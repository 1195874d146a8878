/*
 * Draws the Reset Link button as a grey one-pixel rounded outline with a grey 13-point caption,
 * ignoring the colour and the hover and press flags it is given, so it looks the same in every
 * state.
 */
#include "ui/SettingsResetLinkLookAndFeel.h"

#include "ui/Fonts.h"
#include "ui/SettingsLookHelpers.h"
#include "ui/SettingsPalette.h"

namespace tv::ui
{
using namespace settings_palette;

void ResetLinkButtonLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&, bool, bool)
{
    g.setColour (kOffBorder);
    g.drawRoundedRectangle (settings_look::outlineRect (button), 4.0f, 1.0f);
}

void ResetLinkButtonLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    g.setColour (kTextSecondary);
    g.setFont (makeFont (13.0f));
    settings_look::drawCaption (g, button);
}
} // namespace tv::ui
