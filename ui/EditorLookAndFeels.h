#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class TorvelveyAudioProcessorEditor;

// The looks of the plug-in window's custom controls, one class per kind of control. Each replaces only
// the drawing it needs; behaviour stays the framework's. They hold no state (the mute look keeps a
// non-owning pointer to the editor for its blink phase) and draw on the message thread only.
namespace tv::ui
{
// The settings gear: no background, eight teeth around a ring, white while the mouse is over it.
class SettingsIconLookAndFeel : public juce::LookAndFeel_V4
{
public:
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour&, bool, bool) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool, bool) override;
};

// Start (green) and Stop (red) in one toggle button.
class StartStopButtonLookAndFeel : public juce::LookAndFeel_V4
{
public:
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour&, bool highlighted, bool down) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool, bool) override;

    static juce::Colour fillColour (bool on, bool highlighted);
    static juce::Colour outlineColour (bool on);
};

class CopyButtonLookAndFeel : public juce::LookAndFeel_V4
{
public:
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour&, bool, bool) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool, bool) override;

    static float textHeight (int buttonHeight);
};

class GainKnobLookAndFeel : public juce::LookAndFeel_V4
{
public:
    void drawRotarySlider (juce::Graphics&, int x, int y, int width, int height, float proportionalPosition,
                           float startAngle, float endAngle, juce::Slider&) override;
};

// The stream's mute toggle; while muted its outline and text blink between red and white with the
// editor's blink phase.
class MuteButtonLookAndFeel : public juce::LookAndFeel_V4
{
public:
    explicit MuteButtonLookAndFeel (const TorvelveyAudioProcessorEditor* owner) : editor (owner) {}

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour&, bool, bool) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool, bool) override;

    struct Colours
    {
        juce::Colour fill;    // transparent: no fill
        juce::Colour outline;
        juce::Colour text;
    };
    // Colours of a button in the given toggle state; hasEditor false means no blink phase is known.
    static Colours coloursFor (bool muted, bool hasEditor, bool blinkOn);

private:
    const TorvelveyAudioProcessorEditor* const editor;
};
} // namespace tv::ui
