// The gathering watchdog (its waits shortened through the manager's seam): an offer whose gathering
// hangs goes out once at the deadline with the candidates so far, and a removal during the grace
// ends the watchdog at once without an upload.

#include "WebRTCTestSupport.h"

using namespace wtest;

namespace
{
// A STUN server that never answers keeps gathering in progress for seconds.
const char* const kSilentStun = R"([{"urls":"stun:127.0.0.1:9"}])";

class Watchdog : public WebRTCTest
{
protected:
    void SetUp() override
    {
        WebRTCTest::SetUp();
        makeManager();
        manager->watchdogTimes = { std::chrono::milliseconds (300), std::chrono::milliseconds (100),
                                   std::chrono::milliseconds (900) };
        manager->active = true;
        manager->setSessionId ("w1");
        m.addListener ("w1", "L");
    }
};
} // namespace

TEST_F (Watchdog, AHangingGatheringUploadsOnceAtTheDeadlineWithoutRelay)
{
    manager->addListenerStage2 ("L", kSilentStun);
    ASSERT_TRUE (waitForLog ("WebRTC: timeout-path uploading offer for listener L", 1, 5000));
    EXPECT_EQ (logCount ("WebRTC: gathering complete for listener L"), 0) << "gathering was still running";
    EXPECT_EQ (logCount (js ("WebRTC: L sin relay a los 0 s \xe2\x80\x94 se le da gracia hasta 0 s antes de mandar la oferta")), 1);
    EXPECT_EQ (logCount (js ("WebRTC: plazo de recolecci\xc3\xb3n agotado para L tras 0 s (sdp vac\xc3\xado=0, candidatos=")), 1);
    EXPECT_EQ (logCount (js ("WebRTC: L se queda SIN relay: este oyente no entrar\xc3\xa1 desde detr\xc3\xa1s de un NAT sim\xc3\xa9trico")), 1);
    std::optional<tvtest::ListenerOffer> offer;
    ASSERT_TRUE (pumpUntil ([&] { return (offer = m.readOffer ("w1", "L")).has_value(); }, 30000));
    EXPECT_FALSE (offer->iceCandidates.empty()) << "the host candidates gathered so far";

    // Gathering may finish later: nothing more is uploaded.
    pumpUntil ([&] { return logCount ("WebRTC: onGatheringStateChange for L state=2") > 0; }, 10000);
    tvtest::pumpMessages (200);
    client->waitForPendingJob (30000);
    EXPECT_EQ (m.requestsTo ("POST", "/session/w1/listener/L/offer").size(), 1u);
}

TEST_F (Watchdog, ARemovalDuringTheGraceEndsItWithoutAnUpload)
{
    manager->addListenerStage2 ("L", kSilentStun);
    ASSERT_TRUE (waitForLog (js (" sin relay a los "), 1, 3000));
    manager->removeListener ("L");
    EXPECT_EQ (threadsNamed ("TorvelVeyWatch"), 0) << "stopped and joined at once";
    tvtest::pumpMessages (1000);
    EXPECT_EQ (logCount ("WebRTC: timeout-path"), 0);
    EXPECT_EQ (logCount (js ("WebRTC: plazo de recolecci\xc3\xb3n")), 0);
    EXPECT_TRUE (m.requestsTo ("POST", "/session/w1/listener/L/offer").empty());
}
