#pragma once

// The warning the settings panel shows each time the connection beep is switched on: the beep is
// mixed into the host's output, so a real-time bounce would capture it. Message thread only; owns
// its one button. The panel makes it once and shows and hides it from then on.

#include "ui/FilledButtonLookAndFeel.h"
#include "ui/SettingsPanel.h"

class SettingsPanel::BeepWarningOverlay : public juce::Component
{
public:
    explicit BeepWarningOverlay (std::function<void()> onDismiss);
    ~BeepWarningOverlay() override;

    void mouseDown (const juce::MouseEvent& event) override;
    void paint (juce::Graphics& g) override;
    void resized() override;

    juce::Rectangle<float> getCardBounds() const { return cardBounds; }

private:
    std::function<void()> onDismiss;
    tv::ui::FilledButtonLookAndFeel buttonLook; // declared before the button it draws, so it outlives it
    juce::TextButton gotItButton;
    juce::Rectangle<float> cardBounds;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BeepWarningOverlay)
};
