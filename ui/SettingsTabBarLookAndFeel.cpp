/*
 * Draws the panel's two tabs by asking the panel which page is active: only the active tab gets a
 * two-pixel green bar along its bottom edge and the primary text colour.
 */
#include "ui/SettingsTabBarLookAndFeel.h"

#include "ui/Fonts.h"
#include "ui/SettingsLookHelpers.h"
#include "ui/SettingsPalette.h"
#include "ui/SettingsPanel.h"

namespace tv::ui
{
using namespace settings_palette;

bool TabBarLookAndFeel::isActive (const juce::Button& button) const
{
    // Any button other than the settings tab counts as page 1.
    const int page = panel->isSettingsTabButton (button) ? 0 : 1;
    return page == panel->getActiveTab();
}

void TabBarLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&, bool, bool)
{
    // With no panel, neither the bar nor the caption is drawn.
    if (panel == nullptr || ! isActive (button))
        return;
    g.setColour (kTabActiveBorder);
    g.fillRect (0, button.getHeight() - 2, button.getWidth(), 2);
}

void TabBarLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    if (panel == nullptr)
        return;
    g.setColour (isActive (button) ? kTextPrimary : kTextSecondary);
    g.setFont (makeFont (12.0f));
    settings_look::drawCaption (g, button);
}
} // namespace tv::ui
