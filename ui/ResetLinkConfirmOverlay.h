#pragma once

// The confirmation the settings panel asks before Reset Link gives the studio a new listen link.
// Message thread only; owns its two buttons. Made once by the panel, then shown and hidden.

#include "ui/FilledButtonLookAndFeel.h"
#include "ui/SettingsPanel.h"

class SettingsPanel::ResetLinkConfirmOverlay : public juce::Component
{
public:
    ResetLinkConfirmOverlay (std::function<void()> onConfirm, std::function<void()> onCancel);
    ~ResetLinkConfirmOverlay() override;

    void mouseDown (const juce::MouseEvent& event) override;
    void paint (juce::Graphics& g) override;
    void resized() override;

    juce::Rectangle<float> getCardBounds() const { return cardBounds; }

private:
    std::function<void()> onConfirm;
    std::function<void()> onCancel;
    tv::ui::FilledButtonLookAndFeel buttonLook; // declared before the buttons it draws, so it outlives them
    juce::TextButton continueButton;
    juce::TextButton cancelButton;
    juce::Rectangle<float> cardBounds;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ResetLinkConfirmOverlay)
};
