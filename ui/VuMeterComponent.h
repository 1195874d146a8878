#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class TorvelveyAudioProcessor;

// The stereo level meter of the plug-in window: two rows of 32 segments (left channel above, right
// below), coloured while streaming and grey otherwise, with a clip indicator in the last segment that
// latches on a full-scale level and clears after 150 paints or on a click.
// Message thread only: the editor's timer writes the levels and repaints; the meter reads only the
// processor's connection state. Owns nothing.
class VuMeterComponent : public juce::Component
{
public:
    static constexpr int kSegments = 32;
    static constexpr int kClipHoldPaints = 150;

    explicit VuMeterComponent (TorvelveyAudioProcessor& p);

    void mouseDown (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;

    // Lit segments (0 to 32) for a linear peak level; a level that is not a finite number lights none.
    static int litSegments (float level);
    // Fill of segment i of a row with n lit segments.
    static juce::Colour segmentColour (int index, int litCount, bool streaming, bool clipLatched);

    float levelL = 0.0f;
    float levelR = 0.0f;
    bool clipL = false;
    bool clipR = false;
    int clipHoldTicks = 0;

private:
    TorvelveyAudioProcessor& processor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VuMeterComponent)
};
