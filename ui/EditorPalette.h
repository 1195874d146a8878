#pragma once

#include <juce_graphics/juce_graphics.h>

// The plug-in window's colours (ARGB), shared by the editor and the looks that draw its controls.
namespace tv::ui::palette
{
inline const juce::Colour kCard { 0xFF1A1A1A };
inline const juce::Colour kTextPrimary { 0xFFFFFFFF };
inline const juce::Colour kTextSecondary { 0xFF888888 };
inline const juce::Colour kGreenLive { 0xFF4ADE80 };
inline const juce::Colour kRedAction { 0xFFE05555 };
inline const juce::Colour kVuYellow { 0xFFFACC15 };
} // namespace tv::ui::palette
