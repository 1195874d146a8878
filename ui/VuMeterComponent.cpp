/*
 * Turns two linear peak levels into two rows of segments. litSegments maps each level to a count
 * on a 60 dB scale. paint updates the clip latch from those counts and the connection state, then
 * asks segmentColour for each segment's fill.
 */
#include "ui/VuMeterComponent.h"

#include "core/PluginProcessor.h"

#include <cmath>

namespace
{
const juce::Colour kUnlit { 0xFF1A1A1A };
const juce::Colour kIdleLit { 0xFF4A4A4A };
const juce::Colour kClip { 0xFFC03030 };

juce::Colour streamingColour (int index)
{
    // Colour bands by segment index. Segment 30 already gets the clip red, and segment 31 never
    // reaches this function while streaming.
    if (index <= 10) return juce::Colour (0xFF1DB954);
    if (index <= 15) return juce::Colour (0xFF3DC45A);
    if (index <= 19) return juce::Colour (0xFF6ED44A);
    if (index <= 22) return juce::Colour (0xFFA8E030);
    if (index <= 25) return juce::Colour (0xFFD4C020);
    if (index <= 27) return juce::Colour (0xFFE09020);
    if (index <= 29) return juce::Colour (0xFFD05020);
    return kClip;
}
} // namespace

VuMeterComponent::VuMeterComponent (TorvelveyAudioProcessor& p) : processor (p)
{
    setOpaque (false);
}

int VuMeterComponent::litSegments (float level)
{
    // Zero, negative, NaN and infinite levels light nothing, so log10 is never given a
    // non-positive value.
    if (! std::isfinite (level) || level <= 0.0f)
        return 0;
    const float db = juce::jmax (-100.0f, 20.0f * std::log10 (level));
    if (db < -60.0f)
        return 0;
    // A level of 0.5 is about −6 dB, and (−6 + 60) / 60 × 32 ≈ 28.8 rounds to 29 lit segments. A
    // level of 1.0 or above clamps to 0 dB and lights all 32.
    const float n = std::round ((juce::jmin (db, 0.0f) + 60.0f) / 60.0f * static_cast<float> (kSegments));
    return juce::jlimit (0, kSegments, static_cast<int> (n));
}

juce::Colour VuMeterComponent::segmentColour (int index, int litCount, bool streaming, bool clipLatched)
{
    if (! streaming)
        return index < litCount ? kIdleLit : kUnlit;
    // While streaming, the last segment shows only the clip latch, never the level.
    if (index == kSegments - 1)
        return clipLatched ? kClip : kUnlit;
    return index < litCount ? streamingColour (index) : kUnlit;
}

void VuMeterComponent::mouseDown (const juce::MouseEvent&)
{
    clipL = clipR = false;
    clipHoldTicks = 0;
    repaint();
}

void VuMeterComponent::paint (juce::Graphics& g)
{
    g.fillAll (kUnlit);

    // A 320-pixel width gives a 10-pixel pitch: 8-pixel segments with 2-pixel gaps.
    const int pitch = getWidth() / kSegments;
    const int rowHeight = (getHeight() - 6) / 2;
    const auto state = processor.getConnectionState();
    const bool streaming = state == WebRTCState::WaitingForListeners || state == WebRTCState::Live;

    const int litL = litSegments (levelL);
    const int litR = litSegments (levelR);

    if (streaming)
    {
        if (litL == kSegments)
        {
            clipL = true;
            clipHoldTicks = kClipHoldPaints;
        }
        if (litR == kSegments)
        {
            clipR = true;
            clipHoldTicks = kClipHoldPaints;
        }
        // A full row restarts the 150-paint hold. The countdown runs only on paints where neither
        // row is full, and reaching zero clears both channels together.
        if (litL != kSegments && litR != kSegments && clipHoldTicks > 0 && --clipHoldTicks == 0)
            clipL = clipR = false;
    }
    else
    {
        // Any state other than waiting or live drops the latch at once.
        clipL = clipR = false;
        clipHoldTicks = 0;
    }

    const bool clipLatched = clipL || clipR;
    const int rowTops[2] = { 2, rowHeight + 8 };
    const int lit[2] = { litL, litR };
    for (int row = 0; row < 2; ++row)
        for (int i = 0; i < kSegments; ++i)
        {
            g.setColour (segmentColour (i, lit[row], streaming, clipLatched));
            g.fillRoundedRectangle (static_cast<float> (i * pitch), static_cast<float> (rowTops[row]),
                                    static_cast<float> (pitch - 2), static_cast<float> (rowHeight - 4), 2.0f);
        }
}
