#pragma once

// Look of the settings panel's two tabs: the active page's tab is underlined in green with a white
// caption, the other grey. Message thread only; holds a non-owning pointer to its panel.

#include <juce_gui_basics/juce_gui_basics.h>

class SettingsPanel;

namespace tv::ui
{
class TabBarLookAndFeel : public juce::LookAndFeel_V4
{
public:
    explicit TabBarLookAndFeel (SettingsPanel* owner) : panel (owner) {}

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour&, bool, bool) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool, bool) override;

private:
    bool isActive (const juce::Button& button) const;
    SettingsPanel* panel = nullptr;
};
} // namespace tv::ui
