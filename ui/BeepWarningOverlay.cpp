/*
 * Shows a dimmed overlay with a centred card explaining the connection beep, with a "Got it"
 * button on the card. resized works out the card rectangle that both paint and mouseDown use, so
 * both depend on a resize having happened first. Clicking the button, or anywhere outside the
 * card, calls onDismiss and then hides the component; clicks inside the card are ignored.
 */
#include "ui/BeepWarningOverlay.h"

#include "ui/SettingsOverlayCard.h"
#include "ui/SettingsPalette.h"

using namespace tv::ui::settings_palette;

SettingsPanel::BeepWarningOverlay::BeepWarningOverlay (std::function<void()> dismiss)
    : onDismiss (std::move (dismiss))
{
    gotItButton.setButtonText ("Got it");
    gotItButton.setComponentID ("gotItButton");
    gotItButton.setColour (juce::TextButton::buttonColourId, kAccentGreen);
    gotItButton.setColour (juce::TextButton::textColourOffId, kAccentTextDark);
    gotItButton.setLookAndFeel (&buttonLook);
    // The overlay only hides itself after telling its owner, so the panel can show the same
    // instance again.
    gotItButton.onClick = [this]
    {
        onDismiss();
        setVisible (false);
    };
    addAndMakeVisible (gotItButton);
}

SettingsPanel::BeepWarningOverlay::~BeepWarningOverlay()
{
    // Detaches the button from buttonLook before either member is destroyed.
    gotItButton.setLookAndFeel (nullptr);
}

void SettingsPanel::BeepWarningOverlay::mouseDown (const juce::MouseEvent& event)
{
    if (tv::ui::settings_overlay::cardContains (cardBounds, event.position))
        return;
    onDismiss();
    setVisible (false);
}

void SettingsPanel::BeepWarningOverlay::paint (juce::Graphics& g)
{
    tv::ui::settings_overlay::paintCard (g, getLocalBounds(), cardBounds, "Connection beep is ON",
                                         "The beep is mixed into the plugin's output.\n"
                                         "It is muted while recording and during an\n"
                                         "offline bounce, but a REAL-TIME bounce or\n"
                                         "export would capture it.\n\n"
                                         "Turn it off before a real-time render.",
                                         48.0f, 8);
}

void SettingsPanel::BeepWarningOverlay::resized()
{
    cardBounds = tv::ui::settings_overlay::centredCard (getLocalBounds(), 300.0f, 200.0f);
    // The button is half the card's width and centred. For example, a card at x 50 and 300 wide
    // gives a 150-wide button at x 125, whose 30-pixel height ends 16 pixels above the card's
    // bottom.
    const int w = static_cast<int> (cardBounds.getWidth() * 0.5f);
    const int x = static_cast<int> (cardBounds.getX() + cardBounds.getWidth() * 0.5f) - w / 2;
    const int y = static_cast<int> (cardBounds.getBottom()) - 46;
    gotItButton.setBounds (x, y, w, 30);
}
