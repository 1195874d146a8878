#pragma once

// Colours of the settings panel, its overlays and its looks (ARGB).

#include "ui/EditorPalette.h"

#include <juce_graphics/juce_graphics.h>

namespace tv::ui::settings_palette
{
// The window's own card and text colours.
using tv::ui::palette::kCard;
using tv::ui::palette::kTextPrimary;
using tv::ui::palette::kTextSecondary;
const juce::Colour kBorder { 0xFF2A2A2A };
const juce::Colour kTabActiveBorder { 0xFF4ADE80 };
const juce::Colour kAccentGreen { 0xFF4ADE80 };
const juce::Colour kAccentTextDark { 0xFF0F0F0F };
const juce::Colour kOffBorder { 0xFF444444 };
const juce::Colour kAccentRed { 0xFFEF4444 };
const juce::Colour kAccentYellow { 0xFFFACC15 };
const juce::Colour kQuietText { 0xFF555555 };
const juce::Colour kSectionCaption { 0xFF666666 };
} // namespace tv::ui::settings_palette
