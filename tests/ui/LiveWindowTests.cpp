// The window while live: three listeners connected for real (in-process answering peers of our rtc
// layer, through the mock service, as browsers would through the real one), levels moving. The Live
// snapshot goes into the build folder; docs/window-live.png is a copy of it. The mock's link
// (https://127.0.0.1:PORT/listen/...) is replaced in the window by the one the built-in service would
// give for the same studio, so the picture shows what a user sees.

#include "UiTestSupport.h"

#if __has_include("webrtc/WebRTCManager.h")
 #include "loopback_answerer.hpp"
 #define TV_UI_LIVE_TESTS 1
#endif

#include <cmath>
#include <memory>
#include <vector>

using namespace uitest;

class LiveWindow : public WindowTest
{
};

TEST_F (LiveWindow, ThreeOfEightListenersWithMovingLevelsThenStandby)
{
#if ! TV_UI_LIVE_TESTS
    GTEST_SKIP() << "the WebRTC manager is not part of this build";
#else
    processor->prepareToPlay (48000.0, 480);
    makeEditor();
    startAndWaitForLink();
    const auto sid = processor->studioId.toStdString();

    // Three listeners join; each answers the offer the plug-in uploaded for it.
    std::vector<std::unique_ptr<rtc::impl::LoopbackAnswerer>> answerers;
    for (int i = 0; i < 3; ++i)
    {
        const auto lid = m.addListener (sid);
        std::optional<tvtest::ListenerOffer> offer;
        ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return (offer = m.readOffer (sid, lid, 0)).has_value(); }, 30000))
            << "no offer for listener " << i;
        answerers.push_back (std::make_unique<rtc::impl::LoopbackAnswerer> (rtc::impl::LoopbackAnswerer::Options {}));
        auto& answerer = *answerers.back();
        const auto answer = answerer.answer (offer->offer);
        for (const auto& c : offer->iceCandidates)
            answerer.addRemoteCandidate (c);
        m.postAnswer (sid, lid, answer, answerer.waitCandidates (std::chrono::seconds (30)));
    }
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return processor->getConnectedListenerCount() == 3; }, 60000))
        << "connected: " << processor->getConnectedListenerCount();
    ASSERT_EQ (processor->getConnectionState(), WebRTCState::Live);

    // Levels that move: a few ticks of a decaying peak, the last at -6 dB left and -14 dB right.
    const float peaksL[] = { 0.9f, 0.7f, 0.5f };
    const float peaksR[] = { 0.3f, 0.25f, 0.2f };
    for (int i = 0; i < 3; ++i)
    {
        processor->blockPeakL = peaksL[i];
        processor->blockPeakR = peaksR[i];
        tick();
    }
    tick (2);
    editor->listenUrlChanged ("https://signaling.torvel.invalid/listen/" + processor->studioId);
    tvtest::pumpMessagesUntil ([&] { return editor->getLinkField().getText().startsWith ("https://signaling.torvel.invalid/listen/"); },
                               5000);
    EXPECT_TRUE (editor->getLinkField().getText().startsWith ("https://signaling.torvel.invalid/listen/"));
    EXPECT_EQ (editor->getLinkField().getCaretPosition(), 0);
    EXPECT_EQ (editor->getListenersLabel().getText(), "Listeners: 3 / 8");
    EXPECT_EQ (editor->getStatusLabel().getText(), "Live");

    const auto live = snapshot (*editor);
    savePng (live, "window_live");
    EXPECT_EQ (hex (live.getPixelAt (24, 48)), hex (juce::Colour (0xFF4ADE80)));

    // Standby while live: the text says so and the dot turns yellow.
    processor->inStandby = true;
    tick();
    EXPECT_EQ (editor->getStatusLabel().getText(), "Standby - no audio for 30 min");
    const auto standby = snapshot (*editor);
    savePng (standby, "window_standby");
    EXPECT_EQ (hex (standby.getPixelAt (24, 48)), hex (juce::Colour (0xFFFACC15)));
    processor->inStandby = false;

    processor->stopStreaming (3, true);
    processor->releaseResources();
#endif
}
