#pragma once

#include <juce_graphics/juce_graphics.h>

namespace tv::ui
{
// JUCE 7 has no FontOptions: the windows build every font through here.
inline juce::Font makeFont (float height, int styleFlags = juce::Font::plain)
{
    return juce::Font (height, styleFlags);
}
} // namespace tv::ui
