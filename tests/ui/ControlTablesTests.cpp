// Tables of the window's controls: the gain knob's drag mapping, fine drag and resets; the meter's
// segments and colours; the looks' colours per state; the status row per streaming state; the logo.

#include "UiTestSupport.h"

#include "ui/EditorLookAndFeels.h"
#include "ui/Logo.h"

#include <functional>
#include <limits>
#include <vector>

using namespace uitest;

//==============================================================================
class GainKnob : public WindowTest
{
protected:
    // A press at the knob's centre, then vertical moves of the given sizes (positive is up), then release.
    void drag (const std::vector<float>& moves, juce::ModifierKeys mods)
    {
        // The knob is 44 px square (see the layout bounds), so (22, 22) is its centre; every drag
        // starts there and only y changes afterwards.
        auto& knob = editor->getGainSlider();
        juce::Point<float> at (22.0f, 22.0f);
        knob.mouseDown (mouseEvent (knob, at, mods.withFlags (juce::ModifierKeys::leftButtonModifier)));
        for (float dy : moves)
        {
            // Screen y grows downward, so subtracting a positive move goes up the screen, which
            // the knob reads as an increase.
            at.y -= dy;
            knob.mouseDrag (mouseEvent (knob, at, mods.withFlags (juce::ModifierKeys::leftButtonModifier), 1, true));
        }
        // The release drops the left-button flag but keeps the caller's other modifiers, ending
        // the gesture the press began.
        knob.mouseUp (mouseEvent (knob, at, mods));
    }
};

// Every expected value is linear in decibels despite the knob's skew: -60 to 12 dB is 72 dB over
// 250 px, so one pixel is 0.288 dB. For example, 100 px down from 0 gives -28.8, and 400 px down
// stops at -60. Shift divides the rate by ten, so 25 px gives 0.72, which the knob's 0.1 dB step
// shows as 0.7.
TEST_F (GainKnob, DragMapsPixelsToDecibelsWithAFineModeOnShift)
{
    makeEditor();
    const auto shift = juce::ModifierKeys (juce::ModifierKeys::shiftModifier);
    const auto none = juce::ModifierKeys();
    struct Case
    {
        const char* name;
        double start;
        std::vector<float> moves;
        juce::ModifierKeys mods;
        double expected;
    };
    // Ten shifted 1 px moves add 0.288 dB, shown as 0.3, and three add 0.0864 dB, shown as 0.1. If
    // each 0.0288 dB move were snapped to the 0.1 step on its own, both would stay at 0, so these
    // cases pass only if moves accumulate before rounding. In the last case, 6 + 14.4 = 20.4
    // clamps at 12, and 50 px down then gives 12 - 14.4 = -2.4: travel past the top is not banked.
    const Case cases[] = {
        { "250 px up covers the range", -60.0, { 250.0f }, none, 12.0 },
        { "further up stays at the top", -60.0, { 250.0f, 40.0f }, none, 12.0 },
        { "one pixel is 0.288 dB", 0.0, { 1.0f }, none, 0.3 },
        { "down lowers", 0.0, { -100.0f }, none, -28.8 },
        { "far down stops at the bottom", 0.0, { -400.0f }, none, -60.0 },
        { "25 px with shift is 0.72 dB", 0.0, { 25.0f }, shift, 0.7 },
        { "ten 1 px shift moves add up", 0.0, std::vector<float> (10, 1.0f), shift, 0.3 },
        { "three 1 px shift moves add up", 0.0, std::vector<float> (3, 1.0f), shift, 0.1 },
        { "up then back down", -20.0, { 50.0f, -50.0f }, none, -20.0 },
        { "past the top, then down from the top", 6.0, { 50.0f, -50.0f }, none, -2.4 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Setting the value synchronously with notification pushes it to the processor before the
        // drag, so each case starts from its own value rather than the previous case's result.
        editor->getGainSlider().setValue (c.start, juce::sendNotificationSync);
        drag (c.moves, c.mods);
        EXPECT_NEAR (editor->getGainSlider().getValue(), c.expected, 1e-6);
        // The processor's copy is a float, hence the looser tolerance than the knob's double
        // value.
        EXPECT_NEAR (processor->streamingGainDb.load(), c.expected, 1e-5);
    }

    // Sideways movement changes nothing.
    editor->getGainSlider().setValue (3.0, juce::sendNotificationSync);
    auto& knob = editor->getGainSlider();
    knob.mouseDown (mouseEvent (knob, { 22.0f, 22.0f }, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier)));
    // A 68 px move to the right at the same height must leave 3.0 dB, so only vertical movement
    // drives the value.
    knob.mouseDrag (mouseEvent (knob, { 90.0f, 22.0f }, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier), 1, true));
    knob.mouseUp (mouseEvent (knob, { 90.0f, 22.0f }, {}));
    EXPECT_DOUBLE_EQ (knob.getValue(), 3.0);
}

TEST_F (GainKnob, AltClickDoubleClickAndTheHandlerResetToZero)
{
    tvtest::LoggerCapture capture;
    makeEditor();
    auto& knob = editor->getGainSlider();
    // The alt press carries the left-button flag, so it reads as an alt left-click rather than a
    // bare modifier.
    const auto alt = juce::ModifierKeys (juce::ModifierKeys::altModifier | juce::ModifierKeys::leftButtonModifier);
    const auto altShift = alt.withFlags (juce::ModifierKeys::shiftModifier);

    struct Case
    {
        const char* name;
        std::function<void()> reset;
    };
    // Each reset starts from -24 dB and must end at 0 dB, where the processor's linear gain is
    // 10^(0/20) = 1. The alt-click lands near the knob's corner, not its centre.
    const Case cases[] = {
        { "alt-click on the knob", [&] { knob.mouseDown (mouseEvent (knob, { 5.0f, 40.0f }, alt)); knob.mouseUp (mouseEvent (knob, { 5.0f, 40.0f }, {})); } },
        { "double-click", [&] { knob.mouseDoubleClick (mouseEvent (knob, { 22.0f, 22.0f }, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier), 2)); } },
        { "alt-shift-click through the handler",
          [&]
          {
              // The handler reports the reset asynchronously, so the check waits up to 5000 ms for
              // the processor's gain to reach 0 before the shared expectations run.
              TorvelveyAudioProcessorEditor::GainSliderAltClickHandler handler (&knob);
              handler.mouseDown (mouseEvent (knob, { 22.0f, 22.0f }, altShift));
              // the handler notifies asynchronously
              tvtest::pumpMessagesUntil ([&] { return processor->streamingGainDb.load() == 0.0f; }, 5000);
          } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        knob.setValue (-24.0, juce::sendNotificationSync);
        c.reset();
        EXPECT_DOUBLE_EQ (knob.getValue(), 0.0);
        EXPECT_FLOAT_EQ (processor->streamingGainDb.load(), 0.0f);
        EXPECT_FLOAT_EQ (processor->streamingGainLinear.load(), 1.0f);
    }

    // The handler ignores presses without alt, and presses on other components.
    TorvelveyAudioProcessorEditor::GainSliderAltClickHandler handler (&knob);
    knob.setValue (-24.0, juce::sendNotificationSync);
    // Shift without alt is ignored by the handler, so the knob keeps -24 dB.
    handler.mouseDown (mouseEvent (knob, { 22.0f, 22.0f }, juce::ModifierKeys (juce::ModifierKeys::shiftModifier)));
    // An alt press whose event belongs to the meter, not the knob, is ignored as well.
    handler.mouseDown (mouseEvent (editor->getMeter(), { 2.0f, 2.0f }, alt));
    EXPECT_DOUBLE_EQ (knob.getValue(), -24.0);

    // The captured log must hold the knob's own mouseDown line for the plain alt-click. In this
    // test the alt-shift press went to the handler, not the knob, so no shift=1 line may appear.
    EXPECT_TRUE (capture.contains ("FineDragSlider::mouseDown alt=1 shift=0"));
    EXPECT_FALSE (capture.contains ("FineDragSlider::mouseDown alt=1 shift=1"));
}

TEST_F (GainKnob, SkewPutsZeroDecibelsInTheMiddleOfTheTravel)
{
    makeEditor();
    auto& knob = editor->getGainSlider();
    // With the knob's numbers, 0 dB sits at (0 + 60) / 72 = 0.833 of the range. Putting it at half
    // the travel needs 0.833^k = 0.5, so k = ln 0.5 / ln 0.833 ≈ 3.80, the skew checked next.
    EXPECT_NEAR (knob.valueToProportionOfLength (0.0), 0.5, 1e-3);
    EXPECT_NEAR (knob.getSkewFactor(), 3.80, 0.01);
    EXPECT_EQ (knob.getMinimum(), -60.0);
    EXPECT_EQ (knob.getMaximum(), 12.0);
    // This 0.1 dB interval is the step that rounds the drag results above.
    EXPECT_EQ (knob.getInterval(), 0.1);
}

//==============================================================================
TEST (LevelMeter, SegmentCountPerLevelRoundsToTheNearest)
{
    struct Case
    {
        float level;
        int lit;
    };
    // NaN and both infinities light nothing; +inf does not saturate the way 2.0 does.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The cases fit round((20·log10(level) + 60) / 60 × 32). For example, 0.1 is -20 dB, giving
    // 21.33 → 21; 0.01 is -40 dB, giving 10.67 → 11. 0.001 (-60 dB) and anything lower give 0.
    const Case cases[] = {
        { 1.0f, 32 },   { 2.0f, 32 },   { 0.9f, 32 },   // -0.92 dB and above: all 32
        { 0.5f, 29 },                                   // 28.79 rounds up (truncation would say 28)
        { 0.1f, 21 },   { 0.01f, 11 },  { 0.0011f, 0 }, // -59.2 dB: 0.43 rounds down
        { 0.00112f, 1 },                                // -59.02 dB: 0.52 rounds up
        { 0.001f, 0 },  { 0.0005f, 0 }, { 0.0f, 0 },    { -0.5f, 0 },
        { nan, 0 },     { inf, 0 },     { -inf, 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (VuMeterComponent::litSegments (c.level), c.lit) << c.level;
}

TEST (LevelMeter, SegmentColoursWhileStreamingAndIdle)
{
    struct Case
    {
        int index, lit;
        bool streaming, clip;
        juce::uint32 colour;
    };
    // A segment is lit when its index is below the lit count: index 5 is dark at 5 and lit at 6.
    // While streaming, the lit colour runs in bands from green to red: 0–10, 11–15, 16–19, 20–22,
    // 23–25, 26–27, 28–29, then 30. Segment 31 turns red only when the clip flag is set.
    const Case cases[] = {
        { 0, 1, true, false, 0xFF1DB954 },  { 10, 32, true, false, 0xFF1DB954 }, { 11, 32, true, false, 0xFF3DC45A },
        { 15, 32, true, false, 0xFF3DC45A }, { 16, 32, true, false, 0xFF6ED44A }, { 19, 32, true, false, 0xFF6ED44A },
        { 20, 32, true, false, 0xFFA8E030 }, { 22, 32, true, false, 0xFFA8E030 }, { 23, 32, true, false, 0xFFD4C020 },
        { 25, 32, true, false, 0xFFD4C020 }, { 26, 32, true, false, 0xFFE09020 }, { 27, 32, true, false, 0xFFE09020 },
        { 28, 32, true, false, 0xFFD05020 }, { 29, 32, true, false, 0xFFD05020 }, { 30, 32, true, false, 0xFFC03030 },
        { 31, 32, true, false, 0xFF1A1A1A }, // the last segment is the clip indicator only
        { 31, 0, true, true, 0xFFC03030 },   // latched: red in both rows, whatever the row's level
        { 5, 5, true, false, 0xFF1A1A1A },   // unlit
        { 5, 6, false, false, 0xFF4A4A4A },  // idle: grey
        { 31, 32, false, true, 0xFF4A4A4A }, // idle: the last segment is plain grey too
        { 6, 6, false, false, 0xFF1A1A1A },
    };
    for (const auto& c : cases)
        EXPECT_EQ (hex (VuMeterComponent::segmentColour (c.index, c.lit, c.streaming, c.clip)), hex (juce::Colour (c.colour)))
            << "segment " << c.index << " of " << c.lit << (c.streaming ? " streaming" : " idle");
}

class LevelMeterLatch : public WindowTest
{
};

TEST_F (LevelMeterLatch, ClipLatchesWhileStreamingClearsOnClickAndWhenStreamingStops)
{
    // The meter is built on the processor alone, with the size the window's layout gives it, so
    // the test sets its levels directly and paints it itself.
    VuMeterComponent meter (*processor);
    meter.setSize (307, 84);
    const auto paintOnce = [&meter]
    {
        juce::Image image (juce::Image::ARGB, 307, 84, true);
        juce::Graphics g (image);
        // Latching and the hold countdown happen while painting, which is why every level change
        // below is followed by a paint.
        meter.paintEntireComponent (g, true);
        return image;
    };

    // Idle: full scale latches nothing and paints grey.
    meter.levelL = 1.0f;
    auto image = paintOnce();
    EXPECT_FALSE (meter.clipL);
    // x 3 lies in segment 0 and y 19 in the top row (y 2 to 37); idle paints lit segments grey
    // instead of latching.
    EXPECT_EQ (hex (image.getPixelAt (3, 19)), hex (juce::Colour (0xFF4A4A4A)));
    // 9 × 31 + 3 = 282 lies in the last segment (x 279 to 285), which idle paints grey as well.
    EXPECT_EQ (hex (image.getPixelAt (9 * 31 + 3, 19)), hex (juce::Colour (0xFF4A4A4A)));
    // Geometry: 7 px segments on a 9 px pitch, rows at y 2 and 47, 35 px high; nothing after x 286.
    EXPECT_EQ (hex (image.getPixelAt (9 * 31 + 7, 19)), hex (juce::Colour (0xFF1A1A1A)));
    // x 286 is the gap just after segment 31, and x 300 is past the last segment; both show only
    // the background.
    EXPECT_EQ (hex (image.getPixelAt (300, 19)), hex (juce::Colour (0xFF1A1A1A)));
    // y 44 falls between the rows, which end at 37 and start again at 47.
    EXPECT_EQ (hex (image.getPixelAt (3, 44)), hex (juce::Colour (0xFF1A1A1A)));

    processor->startStreaming();
    // Clips latch only while streaming, so the steps need the processor to have actually entered
    // streaming.
    ASSERT_EQ (processor->getConnectionState(), WebRTCState::WaitingForListeners);

    struct Step
    {
        const char* name;
        std::function<void()> action;
        bool clipL, clipR;
        int hold;
    };
    // A clip loads the hold with 150 and each paint counts it down by one, so the quiet paint
    // leaves 149. A right-hand clip reloads 150 for the shared hold. After a clip, 150 quiet
    // paints bring the hold to 0 and clear both latches. In the next step only the right side
    // clips, because the left stays at 0.5.
    const Step steps[] = {
        { "left full scale", [&] { meter.levelL = 1.0f; paintOnce(); }, true, false, 150 },
        { "quiet paint counts down", [&] { meter.levelL = 0.1f; paintOnce(); }, true, false, 149 },
        { "right at 0.9 latches too", [&] { meter.levelR = 0.9f; paintOnce(); }, true, true, 150 },
        { "a click clears", [&] { meter.mouseDown (mouseEvent (meter, { 100.0f, 60.0f }, {})); }, false, false, 0 },
        { "150 quiet paints after a clip", [&] { meter.levelL = meter.levelR = 1.0f; paintOnce(); meter.levelL = meter.levelR = 0.5f; for (int i = 0; i < 150; ++i) paintOnce(); }, false, false, 0 },
        { "new clip restarts", [&] { meter.levelR = 1.0f; paintOnce(); }, false, true, 150 },
        { "stopping clears at the next paint", [&] { processor->stopStreaming (3, true); paintOnce(); }, false, false, 0 },
    };
    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.name);
        s.action();
        EXPECT_EQ (meter.clipL, s.clipL);
        EXPECT_EQ (meter.clipR, s.clipR);
        // Both rows share one hold counter, so it is checked after every step alongside the two
        // flags.
        EXPECT_EQ (meter.clipHoldTicks, s.hold);
    }
}

//==============================================================================
TEST (EditorLooks, ColourChoicesPerState)
{
    using tv::ui::MuteButtonLookAndFeel;
    using tv::ui::StartStopButtonLookAndFeel;
    // Start/stop colours: when off, the fill ignores the highlight; the outline depends only on
    // the on state.
    struct StartStop
    {
        bool on, highlighted;
        juce::uint32 fill, outline;
    };
    const StartStop startStop[] = {
        { false, false, 0xFF0F1A0F, 0xFF4ADE80 },
        { false, true, 0xFF0F1A0F, 0xFF4ADE80 }, // Start looks the same under the mouse
        { true, false, 0xFF1A0A0A, 0xFFEF4444 },
        { true, true, 0xFF2A0F0F, 0xFFEF4444 },
    };
    for (const auto& c : startStop)
    {
        EXPECT_EQ (hex (StartStopButtonLookAndFeel::fillColour (c.on, c.highlighted)), hex (juce::Colour (c.fill)));
        EXPECT_EQ (hex (StartStopButtonLookAndFeel::outlineColour (c.on)), hex (juce::Colour (c.outline)));
    }

    struct Mute
    {
        bool muted, hasEditor, blink;
        juce::uint32 fill, outline, text;
    };
    // Blinking turns the muted outline and text white only when an editor exists. Without one, the
    // outline stays red and the text stays grey. Unmuted, blinking changes nothing.
    const Mute mute[] = {
        { false, true, false, 0x00000000, 0xFF444444, 0xFF888888 },
        { false, true, true, 0x00000000, 0xFF444444, 0xFF888888 },
        { true, true, false, 0xFF0F0F0F, 0xFFEF4444, 0xFFEF4444 },
        { true, true, true, 0xFF0F0F0F, 0xFFFFFFFF, 0xFFFFFFFF },
        { true, false, true, 0xFF0F0F0F, 0xFFEF4444, 0xFF888888 }, // no editor: no blink, grey text
    };
    for (const auto& c : mute)
    {
        const auto colours = MuteButtonLookAndFeel::coloursFor (c.muted, c.hasEditor, c.blink);
        // The fill is compared as the raw ARGB word, alpha included, so the unmuted fully
        // transparent fill is checked exactly.
        EXPECT_EQ (colours.fill.getARGB(), c.fill);
        EXPECT_EQ (hex (colours.outline), hex (juce::Colour (c.outline)));
        EXPECT_EQ (hex (colours.text), hex (juce::Colour (c.text)));
    }

    // The text height is half the button height, capped at 14: 26 → 13, 20 → 10, and both 28 and
    // 40 → 14.
    for (auto [height, text] : { std::pair { 26, 13.0f }, { 20, 10.0f }, { 28, 14.0f }, { 40, 14.0f } })
        EXPECT_EQ (tv::ui::CopyButtonLookAndFeel::textHeight (height), text) << height;
}

TEST (EditorLooks, ButtonsDrawTheirLookInTheirState)
{
    // The look is declared before the button so it outlives it, and it is detached again at the
    // end.
    tv::ui::StartStopButtonLookAndFeel look;
    juce::TextButton button ("Start Streaming");
    button.setLookAndFeel (&look);
    button.setClickingTogglesState (true);
    button.setSize (200, 36);
    // At 36 px high, (1, 18) is the middle of the left edge where the outline is drawn, and (100,
    // 4) lies inside the fill.
    const auto middleOfLeftEdge = [&button]
    {
        auto image = button.createComponentSnapshot (button.getLocalBounds());
        return std::pair { image.getPixelAt (1, 18), image.getPixelAt (100, 4) };
    };
    auto [edge, fill] = middleOfLeftEdge();
    // Off draws a green outline whose green channel beats red by more than 0x40; on reverses that,
    // with red leading.
    EXPECT_GT (edge.getGreen(), edge.getRed() + 0x40) << hex (edge);
    EXPECT_EQ (hex (fill), hex (juce::Colour (0xFF0F1A0F)));
    // The state is toggled without notification, so only the look's reading of the toggle state
    // changes the snapshot.
    button.setToggleState (true, juce::dontSendNotification);
    std::tie (edge, fill) = middleOfLeftEdge();
    EXPECT_GT (edge.getRed(), edge.getGreen() + 0x40) << hex (edge);
    EXPECT_EQ (hex (fill), hex (juce::Colour (0xFF1A0A0A)));
    button.setLookAndFeel (nullptr);
}

class StatusRow : public WindowTest
{
};

TEST_F (StatusRow, TextAndDotPerState)
{
    makeEditor();
    struct Case
    {
        WebRTCState state;
        const char* text;
        juce::uint32 textColour, dot;
    };
    // Disconnected and Waiting colour the text like the dot, while Live and Error keep white text
    // and put the state's colour on the dot alone.
    const Case cases[] = {
        { WebRTCState::Disconnected, "Disconnected", 0xFF888888, 0xFF888888 },
        { WebRTCState::WaitingForListeners, "Waiting for listeners", 0xFFFACC15, 0xFFFACC15 },
        { WebRTCState::Live, "Live", 0xFFFFFFFF, 0xFF4ADE80 },
        { WebRTCState::Error, "Error", 0xFFFFFFFF, 0xFFE05555 },
    };
    for (const auto& c : cases)
    {
        editor->updateStatusFromState (c.state);
        EXPECT_EQ (editor->getStatusLabel().getText(), c.text);
        EXPECT_EQ (hex (editor->getStatusLabel().findColour (juce::Label::textColourId)), hex (juce::Colour (c.textColour))) << c.text;
        EXPECT_EQ (hex (editor->getStatusDotColour()), hex (juce::Colour (c.dot))) << c.text;
        const auto image = snapshot (*editor);
        // (24, 48) is the centre of the dot's bounds (19, 43, 10, 10), so the painted window must
        // show the dot's colour there.
        EXPECT_EQ (hex (image.getPixelAt (24, 48)), hex (juce::Colour (c.dot))) << c.text;
    }

    // The link-reset message holds the text for 60 ticks; a state change meanwhile moves only the dot.
    editor->showResetLinkSuccessFlash();
    // Within the 60 ticks after the reset flash, a state change updates the dot to Waiting's
    // yellow but leaves the flash text.
    editor->updateStatusFromState (WebRTCState::WaitingForListeners);
    EXPECT_EQ (editor->getStatusLabel().getText(), "Link reset. Start Streaming to continue.");
    EXPECT_EQ (hex (editor->getStatusDotColour()), hex (juce::Colour (0xFFFACC15)));
    // Once 60 ticks have passed, the next state update replaces the text again.
    tick (60);
    editor->updateStatusFromState (WebRTCState::Disconnected);
    EXPECT_EQ (editor->getStatusLabel().getText(), "Disconnected");
}

TEST_F (StatusRow, LayoutAtTheFixedSize)
{
    makeEditor();
    // The window has a fixed 500 × 330 size and cannot be resized, so every bound below is an
    // absolute position.
    EXPECT_EQ (editor->getWidth(), 500);
    EXPECT_EQ (editor->getHeight(), 330);
    EXPECT_FALSE (editor->isResizable());
    struct Case
    {
        const char* name;
        juce::Rectangle<int> actual, expected;
    };
    const Case cases[] = {
        { "settings", editor->getSettingsButton().getBounds(), { 460, 7, 24, 24 } },
        { "dot", editor->getStatusDotBounds(), { 19, 43, 10, 10 } },
        { "knob", editor->getGainSlider().getBounds(), { 42, 97, 44, 44 } },
        { "gain value", editor->getGainValueLabel().getBounds(), { 28, 145, 72, 18 } },
        { "peak", editor->getPeakLabel().getBounds(), { 425, 114, 40, 14 } },
        { "meter", editor->getMeter().getBounds(), { 121, 79, 307, 84 } },
        { "start/stop", editor->getStartStopButton().getBounds(), { 16, 179, 468, 36 } },
        { "mute", editor->getMuteButton().getBounds(), { 16, 221, 468, 32 } },
        { "link", editor->getLinkField().getBounds(), { 16, 259, 398, 26 } },
        { "copy", editor->getCopyButton().getBounds(), { 420, 259, 64, 26 } },
        { "footer", editor->getVersionLabel().getBounds(), { 16, 291, 468, 16 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ (c.actual, c.expected) << c.name;

    // The status row (36, 36, 448, 24): the listener line takes what its text needs at the right end,
    // the status text the rest.
    const auto status = editor->getStatusLabel().getBounds();
    const auto listeners = editor->getListenersLabel().getBounds();
    // The status label starts at the row's origin (36, 36) with the row's 24 px height; its width
    // depends on the listener label.
    EXPECT_EQ (status.withWidth (0), juce::Rectangle<int> (36, 36, 0, 24));
    EXPECT_EQ (status.getRight(), listeners.getX());
    // The row ends at 36 + 448 = 484, which is where the listener label must end.
    EXPECT_EQ (listeners.getRight(), 484);
    EXPECT_EQ (listeners.getY(), 36);
    EXPECT_EQ (listeners.getHeight(), 24);
    const auto& font = editor->getListenersLabel().getFont();
    // The listener label is as wide as the text "Listeners: 0 / 8" plus between 10 and 16 px of
    // padding.
    EXPECT_GE (listeners.getWidth(), font.getStringWidthFloat ("Listeners: 0 / 8") + 10.0f);
    EXPECT_LE (listeners.getWidth(), font.getStringWidthFloat ("Listeners: 0 / 8") + 16.0f);
}

//==============================================================================
TEST (Logo, EmbeddedSvgParsesIntoPathsOnly)
{
    // The logo comes from text embedded in the program, which must start as an XML document.
    const auto svg = tv::ui::logoSvgText();
    EXPECT_TRUE (svg.startsWith ("<?xml"));
    auto drawable = tv::ui::makeLogoDrawable();
    ASSERT_NE (drawable, nullptr);
    EXPECT_FALSE (drawable->getDrawableBounds().isEmpty());

    int paths = 0, others = 0;
    // Holding the lambda in a std::function lets it call itself on each child component.
    std::function<void (juce::Component&)> walk = [&] (juce::Component& c)
    {
        // Paths are counted; text and images count as something else; any other drawable, such as
        // a group, is only walked through.
        if (dynamic_cast<juce::DrawablePath*> (&c) != nullptr)
            ++paths;
        else if (dynamic_cast<juce::DrawableText*> (&c) != nullptr || dynamic_cast<juce::DrawableImage*> (&c) != nullptr)
            ++others;
        for (auto* child : c.getChildren())
            walk (*child);
    };
    walk (*drawable);
    // The logo must consist of more than three paths, with no text or images at all.
    EXPECT_GT (paths, 3);
    EXPECT_EQ (others, 0);

    // Malformed input gives a null pointer rather than an empty drawable.
    EXPECT_EQ (tv::ui::makeDrawableFromSvg ("<svg not xml"), nullptr);
}
