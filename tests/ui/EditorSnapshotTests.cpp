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

// Whether some pixel of the area is much brighter than the area's darkest one (text on a dark ground).
bool areaHasText (const juce::Image& image, juce::Rectangle<int> area)
{
    float darkest = 1.0f, brightest = 0.0f;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto b = image.getPixelAt (x, y).getBrightness();
            darkest = juce::jmin (darkest, b);
            brightest = juce::jmax (brightest, b);
        }
    return brightest - darkest > 0.2f;
}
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
              tvtest::pumpMessagesUntil ([&t] { return t.processor->getConnectionState() == WebRTCState::Error; }, 5000);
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

TEST_F (WindowSnapshots, ALongLinkIsShownFromItsScheme)
{
    // The link as the built-in service gives it, longer than the field: the field must show its start
    // ("https://..."), not its end, after every update, even when the caret was moved away.
    makeEditor();
    startAndWaitForLink();
    auto& field = editor->getLinkField();
    const auto showLink = [this] (const juce::String& url)
    {
        editor->listenUrlChanged (url);
        tvtest::pumpMessagesUntil ([&] { return editor->getLinkField().getText() == url; }, 5000);
    };
    const juce::String link = "https://signaling.torvel.invalid/listen/" + processor->studioId;
    ASSERT_GT (field.getFont().getStringWidthFloat (link), static_cast<float> (field.getWidth())) << "too short to test";

    // The reference: the same field showing only the scheme, which fits whole.
    showLink ("https://");
    const auto reference = snapshot (*editor);
    savePng (reference, "window_link_scheme_only");
    // The columns from the field's left edge through the end of "https://" (its last glyph's right side).
    const int schemeEnd = field.getX() + 4 + static_cast<int> (field.getFont().getStringWidthFloat ("https:/"));
    const auto leftPart = juce::Rectangle<int> (field.getX(), field.getY(), schemeEnd - field.getX(), field.getHeight());
    const auto sameAsReference = [&] (const juce::Image& image)
    {
        int differing = 0;
        for (int y = leftPart.getY(); y < leftPart.getBottom(); ++y)
            for (int x = leftPart.getX(); x < leftPart.getRight(); ++x)
                if (image.getPixelAt (x, y) != reference.getPixelAt (x, y))
                    ++differing;
        return differing;
    };
    EXPECT_TRUE (areaHasText (reference, leftPart)) << "the reference shows no text";

    for (const char* how : { "new link", "caret moved to the end, then a new link" })
    {
        SCOPED_TRACE (how);
        if (juce::String (how).startsWith ("caret"))
        {
            field.moveCaretToEnd();
            ASSERT_GT (field.getCaretPosition(), 0);
            showLink ({}); // a reset: the link goes away, then the new one comes
        }
        showLink (link);
        EXPECT_EQ (field.getText(), link);
        EXPECT_EQ (field.getCaretPosition(), 0);
        EXPECT_EQ (field.getTextIndexAt (5, field.getHeight() / 2), 0) << "the first visible character is not the first one";
        const auto image = snapshot (*editor);
        savePng (image, "window_long_link");
        EXPECT_EQ (sameAsReference (image), 0) << "the field's left part differs from \"https://\" at the left";
    }
}

TEST_F (WindowSnapshots, ALongStatusTextUsesTheRowsFreeWidth)
{
    // A lock held by a host with a long name: the refusal is longer than half the row but fits beside
    // the listener count, so it is shown whole.
    makeEditor();
    writeForeignLockRecord ("A Long Host Name Studio");
    clickNow (editor->getStartStopButton());
    removeLockFile();
    auto& status = editor->getStatusLabel();
    const auto text = status.getText();
    ASSERT_EQ (text, "Already streaming from A Long Host Name Studio.");
    const float textWidth = status.getFont().getStringWidthFloat (text);
    const auto listeners = editor->getListenersLabel().getBounds();
    ASSERT_GT (textWidth, 224.0f - 10.0f) << "the text must be longer than half the row";
    ASSERT_LT (textWidth + 10.0f, static_cast<float> (listeners.getX() - 36)) << "the row must have room for it";

    const auto image = snapshot (*editor);
    savePng (image, "window_long_status");
    // The rightmost pixel of text in the row, left of the listener line: at the end of the whole text
    // (the label's 5-pixel border, then the text), not at an ellipsis in the middle of the row.
    const auto background = image.getPixelAt (300, 38);
    int right = -1;
    for (int y = 37; y < 59; ++y)
        for (int x = 36; x < listeners.getX(); ++x)
            if (std::abs (image.getPixelAt (x, y).getBrightness() - background.getBrightness()) > 0.25f)
                right = juce::jmax (right, x);
    EXPECT_GE (right, 36 + 5 + static_cast<int> (textWidth) - 3) << "text ends at x " << right;
    EXPECT_TRUE (areaHasText (image, listeners)) << "the listener line is still shown";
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
    for (int i = 0; i < 3; ++i) // the peak read-out follows every third tick; the level holds meanwhile
    {
        processor->blockPeakR = 1.0f;
        tick();
    }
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
    tvtest::pumpMessagesUntil ([this] { return ! processor->muted.load() && editor->getMuteButton().getButtonText() == "Mute"; }, 5000);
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
