#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The gain knob: a rotary slider whose plain drag is a vertical drag of fixed sensitivity (250 pixels
// for the whole range, ten times finer with shift); alt-click and double-click go back to 0 dB through
// the framework slider's own handling. Message thread only.
class FineDragSlider : public juce::Slider
{
public:
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

private:
    bool fineDragActive = false;
    float lastDragY = 0.0f;
    double dragValue = 0.0; // the unquantised sum, so moves below the 0.1 dB interval add up
};
