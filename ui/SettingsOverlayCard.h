#pragma once

// Drawing and hit-testing shared by the settings panel's two overlays: a dark scrim over the whole
// panel and a centred card with a title and an explanation.

#include <juce_gui_basics/juce_gui_basics.h>

namespace tv::ui::settings_overlay
{
// The card centred in an overlay of the given size: min(width - 32, maxWidth) wide, `height` tall.
juce::Rectangle<float> centredCard (juce::Rectangle<int> overlayBounds, float maxWidth, float height);

// Inside means on or right of the left edge and left of the right edge (and likewise vertically).
bool cardContains (juce::Rectangle<float> card, juce::Point<float> p);

// Scrim, card, title and the explanation starting `textTop` pixels below the card's top.
void paintCard (juce::Graphics& g, juce::Rectangle<int> overlayBounds, juce::Rectangle<float> card,
                const juce::String& title, const juce::String& explanation, float textTop, int maxLines);
} // namespace tv::ui::settings_overlay
