#pragma once

// Shared pieces of the window tests: one mock signaling service per test program (HTTPS with its test
// CA), a processor that can be brought into each streaming state through its real paths, offscreen
// snapshots of the window written as PNG files into the build folder, and synthetic mouse events.

#include "MockSignalingService.h"
#include "TestUtil.h"

#include "core/PluginProcessor.h"
#include "core/TestSeams.h"
#include "ui/PluginEditor.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>

namespace uitest
{
// The program's mock, started on first use; every processor made afterwards talks to it.
tvtest::MockSignalingService& mock();

// The window's pixels, painted offscreen (no display needed).
juce::Image snapshot (juce::Component& component);
// Writes the image as <build>/tests/ui/snapshots/<name>.png and returns the file.
juce::File savePng (const juce::Image& image, const juce::String& name);

// A mouse event on a component, in its own coordinates.
juce::MouseEvent mouseEvent (juce::Component& target, juce::Point<float> position, juce::ModifierKeys mods,
                             int clicks = 1, bool dragged = false);

// A lock-file record naming a live process (pid 1) as the holder, so that a start is refused.
void writeForeignLockRecord (const juce::String& hostDescription);
void removeLockFile();

std::string hex (juce::Colour c);

// A click on a button delivered now (triggerClick would post it), as the button's own click does it.
void clickNow (juce::Button& button);

// A processor aimed at the mock, and its window.
class WindowTest : public ::testing::Test
{
public:
    void SetUp() override;
    void TearDown() override;

    // Starts streaming against the mock and waits until the window shows the link.
    void startAndWaitForLink();
    void makeEditor();
    void tick (int count = 1);

    tvtest::MockSignalingService& m = mock();
    std::unique_ptr<TorvelveyAudioProcessor> processor;
    std::unique_ptr<TorvelveyAudioProcessorEditor> editor;
};
} // namespace uitest
