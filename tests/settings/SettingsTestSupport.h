#pragma once

// Helpers of the settings tests: finding the panel's controls by their ids, clicking them, reading
// pixels of offscreen snapshots and saving them as PNG next to the build, and the processor's stores.

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "core/PluginProcessor.h"

#include <optional>

namespace settingstest
{
juce::Component* findById (juce::Component& parent, const juce::String& id);

// The child (at any depth) with the given component id; fails the test when there is none.
template <typename T = juce::Component>
T& child (juce::Component& parent, const juce::String& id)
{
    auto* found = findById (parent, id);
    if (found == nullptr)
        throw std::runtime_error (("no child with id " + id).toStdString());
    auto* typed = dynamic_cast<T*> (found);
    if (typed == nullptr)
        throw std::runtime_error (("child has another type: " + id).toStdString());
    return *typed;
}

// A real mouse press and release at a point of `target` (its own coordinates), through the
// component's mouse handlers, as a user's click would arrive.
void clickAt (juce::Component& target, juce::Point<float> where);
void click (juce::Button& button);

// Offscreen image of the component; written as <name>.png into the build's snapshot folder.
juce::Image snapshot (juce::Component& c, const juce::String& name);
juce::File snapshotFolder();

// Colour distance (max over the channels) and a readable form for failures.
int colourDistance (juce::Colour a, juce::Colour b);
std::string argb (juce::Colour c);
// Whether any pixel of the area is within `tolerance` of the colour.
bool areaHasColour (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance = 24);

// Bounds of a child in its ancestor's coordinates.
juce::Rectangle<int> boundsIn (juce::Component& ancestor, juce::Component& c);

// The processor's stores of the studio id in the sandbox HOME.
juce::File studioIdPlainFile();
std::optional<juce::String> preferencesStudioId();
void clearStores();

// Grey level of a pixel that only the gradient background would paint (for "nothing drawn here").
inline bool isBackground (juce::Colour c)
{
    return c.getRed() <= 0x14 && c.getGreen() <= 0x14 && c.getBlue() <= 0x14;
}
} // namespace settingstest
