// The window painted offscreen in each state it can be in, written as PNG files into the build folder
// (tests/ui/snapshots), with checks on the pixels that matter: the size, the status dot's colour, the
// meter's lit segments for a known level and the clip latch, the mute button's blink.

#include "UiTestSupport.h"

#include <cmath>
#include <functional>

using namespace uitest;

namespace
{
const juce::Point<int> kDotCentre { 24, 48 };

// Centre of segment i of the meter's left (row 0) or right (row 1) row, in window coordinates.
juce::Point<int> segmentCentre (int row, int i)
{
    return { 121 + i * 9 + 3, row == 0 ? 79 + 2 + 17 : 79 + 47 + 17 };
}

int litInRow (const juce::Image& image, int row, juce::Colour unlit)
{
    int lit = 0;
    for (int i = 0; i < 31; ++i)
        if (image.getPixelAt (segmentCentre (row, i).x, segmentCentre (row, i).y) != unlit)
            ++lit;
    return lit;
}

const juce::Colour kUnlit { 0xFF1A1A1A };
} // namespace

class WindowSnapshots : public WindowTest
{
};

TEST_F (WindowSnapshots, EachStateShowsItsTextAndDotColourAtTheDotsPlace)
{
    const juce::String longHost = "Studio One Professional 6.5.2 on the mixing room machine behind the big glass window";
    struct Case
    {
        const char* name;
        std::function<void (WindowSnapshots&)> setUp;
        juce::String status;
        juce::Colour dot;
        bool toggleOn;
    };
    const Case cases[] = {
        { "disconnected", [] (WindowSnapshots&) {}, "Disconnected", juce::Colour (0xFF888888), false },
        { "waiting_with_link", [] (WindowSnapshots& t) { t.startAndWaitForLink(); }, "Waiting for listeners",
          juce::Colour (0xFFFACC15), true },
        { "error_long_text",
          [longHost] (WindowSnapshots& t)
          {
              writeForeignLockRecord (longHost);
              t.editor->getStartStopButton().triggerClick();
              tvtest::pumpMessages (50);
              t.tick (10); // the error text turns red after 9 ticks
          },
          "Already streaming from " + longHost + ".", juce::Colour (0xFFE05555), false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TearDown();
        SetUp();
        makeEditor();
        c.setUp (*this);
        const auto image = snapshot (*editor);
        savePng (image, juce::String ("window_") + c.name);

        EXPECT_EQ (image.getWidth(), 500);
        EXPECT_EQ (image.getHeight(), 330);
        EXPECT_EQ (hex (image.getPixelAt (kDotCentre.x, kDotCentre.y)), hex (c.dot));
        EXPECT_EQ (editor->getStatusLabel().getText(), c.status);
        EXPECT_EQ (editor->getStartStopButton().getToggleState(), c.toggleOn);
        EXPECT_EQ (editor->getStartStopButton().getButtonText(), c.toggleOn ? "Stop Streaming" : "Start Streaming");
    }
}

TEST_F (WindowSnapshots, ErrorTextIsWhiteForNineTicksThenRed)
{
    // A start refused at the lock file (a required update would cover the window with its overlay,
    // and the covered window's tick runs nothing else).
    makeEditor();
    writeForeignLockRecord ("Other DAW");
    clickNow (editor->getStartStopButton());
    removeLockFile();
    ASSERT_EQ (processor->getConnectionState(), WebRTCState::Error);
    EXPECT_TRUE (editor->getStatusLabel().getText().startsWith ("Already streaming from"))
        << editor->getStatusLabel().getText();
    EXPECT_EQ (hex (editor->getStatusLabel().findColour (juce::Label::textColourId)), hex (juce::Colour (0xFFFFFFFF)));
    tick (8);
    EXPECT_EQ (hex (editor->getStatusLabel().findColour (juce::Label::textColourId)), hex (juce::Colour (0xFFFFFFFF)));
    tick (1);
    EXPECT_EQ (hex (editor->getStatusLabel().findColour (juce::Label::textColourId)), hex (juce::Colour (0xFFE05555)));
}

TEST_F (WindowSnapshots, MeterLightsTheSegmentsOfAKnownLevelAndLatchesTheClip)
{
    makeEditor();
    startAndWaitForLink();

    // 0.5 is -6.02 dB: 28.79 segments, which rounds to 29 (0 to 28); the right channel at 0.1 lights 21.
    processor->blockPeakL = 0.5f;
    processor->blockPeakR = 0.1f;
    editor->getMeter().levelL = editor->getMeter().levelR = 0.0f;
    tick();
    auto image = snapshot (*editor);
    savePng (image, "meter_known_level");
    EXPECT_EQ (litInRow (image, 0, kUnlit), 29);
    EXPECT_EQ (litInRow (image, 1, kUnlit), 21);
    EXPECT_EQ (hex (image.getPixelAt (segmentCentre (0, 0).x, segmentCentre (0, 0).y)), hex (juce::Colour (0xFF1DB954)));
    EXPECT_EQ (hex (image.getPixelAt (segmentCentre (0, 28).x, segmentCentre (0, 28).y)), hex (juce::Colour (0xFFD05020)));
    EXPECT_EQ (hex (image.getPixelAt (segmentCentre (0, 31).x, segmentCentre (0, 31).y)), hex (kUnlit));

    // Full scale on the right latches the clip indicator at the end of both rows.
    processor->blockPeakR = 1.0f;
    tick (3); // the peak read-out follows every third tick
    image = snapshot (*editor);
    savePng (image, "meter_clip_latched");
    for (int row = 0; row < 2; ++row)
        EXPECT_EQ (hex (image.getPixelAt (segmentCentre (row, 31).x, segmentCentre (row, 31).y)), hex (juce::Colour (0xFFC03030)))
            << "row " << row;
    EXPECT_EQ (litInRow (image, 1, kUnlit), 31);
    EXPECT_EQ (editor->getPeakLabel().getText(), "0.0");
    EXPECT_EQ (hex (editor->getPeakLabel().findColour (juce::Label::textColourId)), hex (juce::Colour (0xFFEF4444)));

    // Quiet again: the latch holds for 150 paints after the last full-scale one, then clears.
    processor->blockPeakL = 0.0f;
    processor->blockPeakR = 0.0f;
    auto& meter = editor->getMeter();
    meter.levelL = meter.levelR = 0.01f;
    juce::Image scratch (juce::Image::ARGB, meter.getWidth(), meter.getHeight(), true);
    for (int i = 0; i < 149; ++i)
    {
        juce::Graphics g (scratch);
        meter.paintEntireComponent (g, true);
    }
    EXPECT_TRUE (meter.clipR) << "cleared before its 150 paints";
    {
        juce::Graphics g (scratch);
        meter.paintEntireComponent (g, true);
    }
    EXPECT_FALSE (meter.clipL || meter.clipR);
    image = snapshot (meter);
    EXPECT_EQ (hex (image.getPixelAt (9 * 31 + 3, 19)), hex (kUnlit));
}

TEST_F (WindowSnapshots, MutedButtonBlinksBetweenRedAndWhite)
{
    processor->muted = true;
    makeEditor();
    EXPECT_EQ (editor->getMuteButton().getButtonText(), "Muted");

    // The left edge of the mute button's outline (the button spans x 16 to 484 at y 221 to 253).
    const auto outline = [] (const juce::Image& image) { return image.getPixelAt (16, 237); };
    auto off = snapshot (*editor);
    savePng (off, "window_muted_blink_off");
    EXPECT_FALSE (editor->isMuteBlinkOn());
    tick (18);
    EXPECT_TRUE (editor->isMuteBlinkOn());
    auto on = snapshot (*editor);
    savePng (on, "window_muted_blink_on");
    const auto red = outline (off), white = outline (on);
    EXPECT_GT (red.getRed(), 2 * red.getGreen()) << hex (red);
    EXPECT_GT (white.getGreen(), 2 * red.getGreen()) << hex (white);
    EXPECT_NEAR (white.getRed(), white.getGreen(), 8) << hex (white);

    // Unmuted: the text is "Mute" and the outline is dark grey in either phase.
    editor->getMuteButton().triggerClick();
    tvtest::pumpMessages (30);
    EXPECT_FALSE (processor->muted.load());
    EXPECT_EQ (editor->getMuteButton().getButtonText(), "Mute");
    const auto grey = outline (snapshot (*editor));
    EXPECT_LT (std::abs (grey.getRed() - grey.getGreen()), 8) << hex (grey);
    EXPECT_LT (grey.getRed(), 0x50) << hex (grey);
}

TEST_F (WindowSnapshots, UpdateNoticeInTheFooter)
{
    makeEditor();
    processor->updateAvailable = true;
    tick();
    const auto image = snapshot (*editor);
    savePng (image, "window_update_available");
    EXPECT_EQ (editor->getVersionLabel().getText(), "v1.0.21 | Update available");
    EXPECT_EQ (hex (editor->getVersionLabel().findColour (juce::Label::textColourId)), hex (juce::Colour (0xFFFACC15)));

    // Some footer pixel carries the yellow text.
    bool yellow = false;
    for (int x = 16; x < 250 && ! yellow; ++x)
        for (int y = 291; y < 307 && ! yellow; ++y)
        {
            const auto p = image.getPixelAt (x, y);
            yellow = p.getRed() > 0xC0 && p.getGreen() > 0xA0 && p.getBlue() < 0x60;
        }
    EXPECT_TRUE (yellow);

    processor->updateRequired = true;
    tick();
    EXPECT_EQ (editor->getVersionLabel().getText(), "v1.0.21 | Update required");
    EXPECT_FALSE (editor->getStartStopButton().isEnabled());
    savePng (snapshot (*editor), "window_update_required");
}
