// What the window does with the processor: the start/stop toggle follows the processor's state
// (refused starts, stops from elsewhere, errors while streaming), the link and copy button, the read-outs
// of the 33 ms tick, and the project restore that starts streaming once the window opens.

#include "UiTestSupport.h"

#include <cmath>
#include <functional>
#include <limits>

using namespace uitest;

class WindowBehaviour : public WindowTest
{
};

TEST_F (WindowBehaviour, ARefusedStartLeavesTheToggleOffWithTheProcessorsReason)
{
    TorvelveyAudioProcessor* const otherInstance = reinterpret_cast<TorvelveyAudioProcessor*> (0x1000);
    struct Case
    {
        const char* name;
        std::function<void (TorvelveyAudioProcessor&)> refuse;
        std::function<void()> undo;
        const char* reason;
    };
    const Case cases[] = {
        { "update required", [] (TorvelveyAudioProcessor& p) { p.updateRequired = true; }, [] {},
          "Update required to keep streaming." },
        { "another instance", [otherInstance] (TorvelveyAudioProcessor&) { TorvelveyAudioProcessor::sActiveStreamingInstance = otherInstance; },
          [] { TorvelveyAudioProcessor::sActiveStreamingInstance = nullptr; }, "Another instance is streaming." },
        { "another host", [] (TorvelveyAudioProcessor&) { writeForeignLockRecord ("Ardour 7.3"); }, [] { removeLockFile(); },
          "Already streaming from Ardour 7.3." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TearDown();
        SetUp();
        makeEditor();
        c.refuse (*processor);
        // Clicked at once: a posted click can come after the window's tick has disabled the
        // button for a required update, and a disabled button drops it.
        clickNow (editor->getStartStopButton());
        tvtest::pumpMessagesUntil ([&] { return processor->getConnectionState() == WebRTCState::Error
                                                && editor->getStatusLabel().getText() == c.reason; },
                                   5000);
        EXPECT_EQ (processor->getConnectionState(), WebRTCState::Error);
        EXPECT_FALSE (editor->getStartStopButton().getToggleState());
        EXPECT_EQ (editor->getStartStopButton().getButtonText(), "Start Streaming");
        EXPECT_EQ (editor->getStatusLabel().getText(), c.reason);
        EXPECT_EQ (hex (editor->getStatusDotColour()), hex (juce::Colour (0xFFE05555)));
        EXPECT_TRUE (m.requests().empty()) << "a refused start sends nothing";

        // A window opened afterwards, with the state still Error, offers Start too.
        editor.reset();
        makeEditor();
        EXPECT_FALSE (editor->getStartStopButton().getToggleState());
        EXPECT_EQ (editor->getStartStopButton().getButtonText(), "Start Streaming");
        EXPECT_EQ (editor->getStatusLabel().getText(), c.reason);
        c.undo();
    }
}

TEST_F (WindowBehaviour, AStopFromElsewhereTurnsTheToggleOffAndEmptiesTheLink)
{
    makeEditor();
    startAndWaitForLink();
    const auto link = editor->getLinkField().getText();
    EXPECT_EQ (link.toStdString(), m.baseUrl() + "/listen/" + processor->studioId.toStdString());
    EXPECT_TRUE (editor->getStartStopButton().getToggleState());
    EXPECT_TRUE (editor->getCopyButton().isEnabled());
    EXPECT_EQ (editor->getCopyButton().getAlpha(), 1.0f);

    processor->stopStreaming (3, true);
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([this] { return editor->getLinkField().getText().isEmpty(); }, 30000));
    EXPECT_FALSE (editor->getStartStopButton().getToggleState());
    EXPECT_EQ (editor->getStartStopButton().getButtonText(), "Start Streaming");
    EXPECT_EQ (editor->getStatusLabel().getText(), "Disconnected");
    EXPECT_FALSE (editor->getCopyButton().isEnabled());
    EXPECT_EQ (editor->getCopyButton().getAlpha(), 0.4f);
}

TEST_F (WindowBehaviour, AnErrorWhileStreamingTurnsTheToggleOff)
{
    makeEditor();
    startAndWaitForLink();
    m.script ({ "GET", "/session/*", 403, R"({"error":"session_in_use"})", 0, false, -1 });
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([this] { return processor->getConnectionState() == WebRTCState::Error; }, 30000));
    tvtest::pumpMessagesUntil ([this] { return ! editor->getStartStopButton().getToggleState()
                                               && editor->getStatusLabel().getText() == "Another machine is streaming."; },
                               5000);
    EXPECT_FALSE (editor->getStartStopButton().getToggleState());
    EXPECT_EQ (editor->getStartStopButton().getButtonText(), "Start Streaming");
    EXPECT_EQ (editor->getStatusLabel().getText(), "Another machine is streaming.");
    m.clearScripts();
}

TEST_F (WindowBehaviour, StopButtonStopsAndTheSessionIsDeleted)
{
    makeEditor();
    startAndWaitForLink();
    const auto sid = processor->studioId.toStdString();
    editor->getStartStopButton().triggerClick();
    tvtest::pumpMessagesUntil ([this] { return processor->getConnectionState() == WebRTCState::Disconnected
                                               && editor->getStatusLabel().getText() == "Disconnected"; },
                               5000);
    EXPECT_EQ (processor->getConnectionState(), WebRTCState::Disconnected);
    EXPECT_EQ (editor->getStatusLabel().getText(), "Disconnected");
    EXPECT_TRUE (m.waitForRequest ([&] (const tvtest::RecordedRequest& r) { return r.method == "DELETE" && r.path() == "/session/" + sid; },
                                   std::chrono::seconds (30))
                     .has_value());
}

TEST_F (WindowBehaviour, OpeningTheWindowResumesARestoredMoveAndShowsTheSession)
{
    processor->pendingAutoStart = true;
    makeEditor();
    EXPECT_EQ (processor->getConnectionState(), WebRTCState::WaitingForListeners);
    EXPECT_TRUE (editor->getStartStopButton().getToggleState());
    EXPECT_EQ (editor->getStartStopButton().getButtonText(), "Stop Streaming");
    EXPECT_EQ (editor->getLinkField().getText(), processor->getListenUrl());
    EXPECT_FALSE (processor->pendingAutoStart.load());
    // The session is named once the session thread has opened it; the window shows the link then.
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return editor->getLinkField().getText().isNotEmpty(); }, 30000));
    EXPECT_EQ (editor->getLinkField().getText(), processor->getListenUrl());

    // A second window on the running session starts from the processor's state.
    editor.reset();
    makeEditor();
    EXPECT_TRUE (editor->getStartStopButton().getToggleState());
    EXPECT_EQ (editor->getLinkField().getText(), processor->getListenUrl());
    EXPECT_TRUE (editor->getCopyButton().isEnabled());
    EXPECT_EQ (editor->getStatusLabel().getText(), "Waiting for listeners");
}

TEST_F (WindowBehaviour, CopyPutsTheLinkOnTheClipboardAndSaysSoForTwoSeconds)
{
    makeEditor();
    startAndWaitForLink();
    juce::SystemClipboard::copyTextToClipboard ("something else");
    editor->getCopyButton().triggerClick();
    tvtest::pumpMessagesUntil ([this] { return editor->getCopyButton().getButtonText() == "Copied!"; }, 5000);
    EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), processor->getListenUrl());
    EXPECT_EQ (editor->getCopyButton().getButtonText(), "Copied!");
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([this] { return editor->getCopyButton().getButtonText() == "Copy"; }, 3000));

    // Closing the window while "Copied!" shows: the delayed reset finds no window and does nothing.
    editor->getCopyButton().triggerClick();
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([this] { return editor->getCopyButton().getButtonText() == "Copied!"; }, 5000));
    editor.reset();
    tvtest::pumpMessages (2300); // past the reset's two seconds: it must find no window and do nothing
}

TEST_F (WindowBehaviour, LevelsThatAreNotNumbersNeverReachTheMeter)
{
    makeEditor();
    startAndWaitForLink();
    for (float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity(), -0.5f })
    {
        processor->blockPeakL = bad;
        processor->blockPeakR = bad;
        tick (3);
        EXPECT_TRUE (std::isfinite (editor->getMeter().levelL)) << bad;
        EXPECT_EQ (editor->getMeter().levelL, 0.0f) << bad;
        EXPECT_EQ (editor->getMeter().levelR, 0.0f) << bad;
        EXPECT_EQ (editor->getPeakLabel().getText(), "-60.0") << bad;
        snapshot (*editor);
    }
}

TEST_F (WindowBehaviour, PeakHoldKeepsTwoSecondsThenFallsThreeTenthsPerUpdate)
{
    makeEditor();
    startAndWaitForLink();
    for (int i = 0; i < 3; ++i) // a level held at -3 dB: every tick finds that peak
    {
        processor->blockPeakL = std::pow (10.0f, -3.0f / 20.0f);
        tick();
    }
    EXPECT_EQ (editor->getPeakLabel().getText(), "-3.0");
    EXPECT_EQ (hex (editor->getPeakLabel().findColour (juce::Label::textColourId)), hex (juce::Colour (0xFFFACC15)));

    processor->blockPeakL = 0.0f;
    tick (60); // 20 peak updates: held
    EXPECT_EQ (editor->getPeakLabel().getText(), "-3.0");
    tick (3);
    EXPECT_EQ (editor->getPeakLabel().getText(), "-3.3");
    tick (3 * 200);
    EXPECT_EQ (editor->getPeakLabel().getText(), "-60.0");
    EXPECT_EQ (hex (editor->getPeakLabel().findColour (juce::Label::textColourId)), hex (juce::Colour (0xFF888888)));
}

namespace
{
std::atomic<int64_t> spikeClockNs { 1000LL * 1000000000LL };
int64_t spikeClock() { return spikeClockNs.load(); }
} // namespace

// One spike per 33 ms tick over a quiet floor, at 64, 256 and 1024-sample blocks: every spike reaches
// the meter at the tick after it, whichever block it fell in, and the held-peak label follows the
// spikes as they rise.
TEST_F (WindowBehaviour, EverySpikeReachesTheMeterAndThePeakLabel)
{
    tv::testing::setAudioClock (&spikeClock);
    for (int block : { 64, 256, 1024 })
    {
        SCOPED_TRACE (block);
        editor.reset();
        makeEditor();   // a fresh meter and peak hold
        processor->prepareToPlay (48000.0, block);
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        const int64_t perTick = 48000 * 33 / 1000;
        int64_t written = 0;
        const int ticks = 90;
        for (int t = 0; t < ticks; ++t)
        {
            // Rising spikes, 0.3 up to 0.9 (-10.5 dB to -0.9 dB), one in the first block after each tick.
            const float spike = 0.3f * std::pow (3.0f, (float) t / (float) (ticks - 1));
            bool spiked = false;
            const int64_t tickAt = (int64_t) (t + 1) * perTick;
            while (written < tickAt)
            {
                for (int ch = 0; ch < 2; ++ch)
                    juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 0.01f, block);
                if (! spiked)
                {
                    buffer.setSample (0, block / 2, spike);
                    buffer.setSample (1, block / 3, -spike);
                    spiked = true;
                }
                spikeClockNs += (int64_t) block * 1000000000LL / 48000;
                processor->processBlock (buffer, midi);
                written += block;
            }
            tick();
            ASSERT_FLOAT_EQ (editor->getMeter().levelL, spike) << "tick " << t;
            ASSERT_FLOAT_EQ (editor->getMeter().levelR, spike) << "tick " << t;
            if (editor->getTickCount() % 3 == 0)
            {
                ASSERT_EQ (editor->getPeakLabel().getText(), juce::String (20.0f * std::log10 (spike), 1)) << "tick " << t;
            }
        }
        processor->releaseResources();
    }
    tv::testing::setAudioClock (nullptr);
}

TEST_F (WindowBehaviour, ListenerLineAndGainText)
{
    makeEditor();
    struct Line
    {
        int registered, answered, notListening;
        const char* text;
        juce::uint32 colour;
    };
    const Line lines[] = {
        { 0, 0, 0, "Listeners: 0 / 8", 0xFF888888 },
        { 3, 1, 0, "Listeners: 0 / 8  (2 connecting)", 0xFFFACC15 },
        { 2, 2, 5, "Listeners: 0 / 8", 0xFF888888 }, // not listening counts only connected listeners
    };
    for (const auto& l : lines)
    {
        processor->signalingClient->registeredListenerCount = l.registered;
        processor->signalingClient->answeredListenerCount = l.answered;
        processor->signalingClient->notListeningCount = l.notListening;
        tick();
        EXPECT_EQ (editor->getListenersLabel().getText(), l.text);
        EXPECT_EQ (hex (editor->getListenersLabel().findColour (juce::Label::textColourId)), hex (juce::Colour (l.colour)));
    }

    struct Gain
    {
        double db;
        const char* text;
    };
    const Gain gains[] = { { -60.0, "-inf dB" }, { -59.0, "-inf dB" }, { -58.9, "-58.9 dB" }, { -12.5, "-12.5 dB" },
                           { 0.0, "0.0 dB" }, { 12.0, "12.0 dB" } };
    for (const auto& g : gains)
    {
        editor->getGainSlider().setValue (g.db, juce::sendNotificationSync);
        tick();
        EXPECT_EQ (editor->getGainValueLabel().getText(), g.text) << g.db;
        EXPECT_FLOAT_EQ (processor->streamingGainDb.load(), static_cast<float> (g.db));
    }
}

// A Debug build of JUCE asserts each time the window opens if the knob's angles leave [0, 4pi); the
// knob still sweeps three quarters of a turn from 7:30 through the top to 4:30.
TEST_F (WindowBehaviour, GainKnobArcIsOneJuceAccepts)
{
    makeEditor();
    const auto arc = editor->getGainSlider().getRotaryParameters();
    const float pi = juce::MathConstants<float>::pi;
    EXPECT_GE (arc.startAngleRadians, 0.0f);
    EXPECT_GE (arc.endAngleRadians, 0.0f);
    EXPECT_LT (arc.startAngleRadians, 4.0f * pi);
    EXPECT_LT (arc.endAngleRadians, 4.0f * pi);
    EXPECT_NEAR (std::remainder (arc.startAngleRadians, 2.0f * pi), -0.75f * pi, 1.0e-5f);
    EXPECT_NEAR (arc.endAngleRadians - arc.startAngleRadians, 1.5f * pi, 1.0e-5f);
    EXPECT_TRUE (arc.stopAtEnd);
}

TEST_F (WindowBehaviour, OfflineRenderWritesOneLinePerChange)
{
    tvtest::LoggerCapture capture;
    makeEditor();
    processor->speedRatioX10 = 42;
    processor->fasterThanRealtime = true;
    tick (5);
    processor->fasterThanRealtime = false;
    tick (5);
    const auto lines = capture.lines();
    int paused = 0, resumed = 0;
    for (const auto& line : lines)
    {
        paused += line.contains (juce::String::fromUTF8 ("Offline render detected \xe2\x80\x94 streaming paused (~4.2x realtime)"));
        resumed += line.contains (juce::String::fromUTF8 ("Realtime resumed \xe2\x80\x94 streaming active"));
    }
    EXPECT_EQ (paused, 1);
    EXPECT_EQ (resumed, 1);
}

TEST_F (WindowBehaviour, OpensAndClosesAHundredTimesWhileStreaming)
{
    makeEditor();
    startAndWaitForLink();
    editor.reset();

    for (int i = 0; i < 100; ++i)
    {
        makeEditor();
        tick (2);
        snapshot (*editor);
        // (Real windows on the X server open and close in the hosted test.) Every tenth time the stream
        // restarts with the window open, so that notifications are still
        // on their way when the window goes.
        if (i % 10 == 9)
        {
            processor->stopStreaming (3, true);
            processor->startStreaming();
        }
        EXPECT_TRUE (editor->getStartStopButton().getToggleState()) << i;
        editor.reset();
        tvtest::pumpMessages (i % 10 == 9 ? 30 : 2);
    }

    EXPECT_EQ (processor->getConnectionState(), WebRTCState::WaitingForListeners);
    makeEditor();
    EXPECT_EQ (editor->getLinkField().getText(), processor->getListenUrl());
}
