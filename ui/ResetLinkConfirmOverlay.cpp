/*
 * Builds the Reset Link confirmation: a centred card with a title, a three-line warning and
 * Continue/Cancel buttons drawn with one shared filled look. Continue runs the confirm callback.
 * Cancel, or any click outside the card, runs the cancel callback. Every path then hides the
 * overlay. mouseDown and paint both rely on the cardBounds that resized computes.
 */
#include "ui/ResetLinkConfirmOverlay.h"

#include "ui/SettingsOverlayCard.h"
#include "ui/SettingsPalette.h"

using namespace tv::ui::settings_palette;

SettingsPanel::ResetLinkConfirmOverlay::ResetLinkConfirmOverlay (std::function<void()> confirm,
                                                                 std::function<void()> cancel)
    : onConfirm (std::move (confirm)), onCancel (std::move (cancel))
{
    continueButton.setButtonText ("Continue");
    continueButton.setComponentID ("continueButton");
    continueButton.setColour (juce::TextButton::buttonColourId, kAccentGreen);
    continueButton.setColour (juce::TextButton::textColourOffId, kAccentTextDark);
    continueButton.setLookAndFeel (&buttonLook);
    // The callback runs first and the overlay hides itself afterwards, so the callback sees it
    // still visible.
    continueButton.onClick = [this]
    {
        onConfirm();
        setVisible (false);
    };

    cancelButton.setButtonText ("Cancel");
    cancelButton.setComponentID ("cancelButton");
    cancelButton.setColour (juce::TextButton::buttonColourId, kCard);
    cancelButton.setColour (juce::TextButton::textColourOffId, kTextSecondary);
    cancelButton.setLookAndFeel (&buttonLook);
    cancelButton.onClick = [this]
    {
        onCancel();
        setVisible (false);
    };

    addAndMakeVisible (continueButton);
    addAndMakeVisible (cancelButton);
}

SettingsPanel::ResetLinkConfirmOverlay::~ResetLinkConfirmOverlay()
{
    // Clears each button's pointer to buttonLook before the members are destroyed.
    continueButton.setLookAndFeel (nullptr);
    cancelButton.setLookAndFeel (nullptr);
}

void SettingsPanel::ResetLinkConfirmOverlay::mouseDown (const juce::MouseEvent& event)
{
    // Clicks on the card's body do nothing; clicks on the dimmed area around it cancel, the same
    // as the Cancel button.
    if (tv::ui::settings_overlay::cardContains (cardBounds, event.position))
        return;
    onCancel();
    setVisible (false);
}

void SettingsPanel::ResetLinkConfirmOverlay::paint (juce::Graphics& g)
{
    tv::ui::settings_overlay::paintCard (g, getLocalBounds(), cardBounds, "Reset Link",
                                         "This will change your listen URL permanently.\n"
                                         "All listeners will need the new URL.\n"
                                         "Continue?",
                                         52.0f, 4);
}

void SettingsPanel::ResetLinkConfirmOverlay::resized()
{
    cardBounds = tv::ui::settings_overlay::centredCard (getLocalBounds(), 280.0f, 160.0f);
    // With the 280-wide card, half is 140. Continue sits at x+12 and Cancel at x+140, each 116
    // wide. That leaves a 12 px gap between them and 24 px on the right. The row's top is 50 px
    // above the card's bottom, and the 30 px buttons leave 20 px below.
    const int half = static_cast<int> (cardBounds.getWidth() * 0.5f);
    const int y = static_cast<int> (cardBounds.getBottom()) - 50;
    const int x = static_cast<int> (cardBounds.getX());
    continueButton.setBounds (x + 12, y, half - 24, 30);
    cancelButton.setBounds (x + half, y, half - 24, 30);
}
