// Work that outlives its session does nothing for the next one (a TURN fetch, a prefetch, a posted
// stage 2, an offer upload), and destroying the manager with work pending returns promptly, runs
// none of it and leaves no thread behind.

#include "WebRTCTestSupport.h"

#include <condition_variable>
#include <thread>

using namespace wtest;

namespace
{
class SessionFaults : public WebRTCTest
{
protected:
    void SetUp() override
    {
        WebRTCTest::SetUp();
        makeManager();
        manager->active = true;
    }
};
} // namespace

TEST_F (SessionFaults, AFetchOfAnEndedSessionRunsNoStage2AndFillsNoCache)
{
    m.script ({ "GET", "/turn-credentials", 200, R"([{"urls":"stun:127.0.0.1:3478"}])", 1500, false, 2 });
    manager->setSessionId ("s1");
    manager->prefetchTurnCredentials();
    manager->addListener ("L");
    ASSERT_TRUE (waitForLog ("WebRTC: TURN fetch starting on bg thread for L"));

    // Stop, then Start again with the same session id, while both fetches are still out.
    manager->disconnect();
    manager->setSessionId ("s1");
    ASSERT_TRUE (waitForLog (js ("WebRTC: TURN fetch for L returned after its session ended \xe2\x80\x94 dropping"), 1, 30000));
    ASSERT_TRUE (pumpUntil ([&]
                            {
                                std::lock_guard<std::mutex> lock (manager->bgThreadsMutex);
                                for (auto& t : manager->bgThreads)
                                    if (! t.second->load())
                                        return false;
                                return true;
                            },
                            5000));
    tvtest::pumpMessages (200);
    EXPECT_EQ (logCount ("WebRTC: addListener stage 2 starting for L"), 0);
    EXPECT_EQ (logCount ("WebRTC: TURN prefetch cached"), 0);
    std::lock_guard<std::mutex> lock (manager->turnCacheMutex);
    EXPECT_TRUE (manager->turnCache.empty());
}

TEST_F (SessionFaults, AStage2PostedBeforeTheStopIsDroppedAfterIt)
{
    manager->setSessionId ("s1");
    manager->prefetchTurnCredentials();
    ASSERT_TRUE (waitForLog ("WebRTC: TURN prefetch cached"));
    manager->addListener ("L");
    EXPECT_EQ (logCount ("WebRTC: using cached TURN creds"), 1);
    EXPECT_EQ (logCount ("WebRTC: addListener stage 2 starting for L"), 0) << "posted, not run inside addListener";

    manager->disconnect();
    manager->setSessionId ("s1");
    pumpUntil ([&] { return logCount ("WebRTC: stage 2 for L dropped: its session has ended") > 0; }, 5000);
    EXPECT_EQ (logCount ("WebRTC: stage 2 for L dropped: its session has ended"), 1);
    EXPECT_EQ (logCount ("WebRTC: addListener stage 2 starting for L"), 0);
    std::lock_guard<std::mutex> lock (manager->listenersMutex);
    EXPECT_TRUE (manager->listeners.empty());

    // After a stop, the next listener fetches again (the cache went with the session).
}

TEST_F (SessionFaults, AnOfferCaughtByTheStopIsNeverQueued)
{
    std::mutex mutex;
    std::condition_variable cv;
    bool reached = false;
    manager->beforeOfferUpload = [&] (const std::string& id)
    {
        if (id != "L")
            return;
        const auto generation = manager->currentGeneration();
        {
            std::lock_guard<std::mutex> lock (mutex);
            reached = true;
        }
        cv.notify_all();
        // Hold the upload until the message thread has ended the session.
        const auto until = Clock::now() + std::chrono::seconds (5);
        while (manager->currentGeneration() == generation && Clock::now() < until)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    };
    m.addListener ("s1", "K");
    m.addListener ("s1", "L");
    m.clearRequests();
    manager->setSessionId ("s1");

    // A listener of the running session gets its offer (the path works)...
    manager->addListenerStage2 ("K", kNoServersTurnList);
    ASSERT_TRUE (pumpUntil ([&] { return m.readOffer ("s1", "K").has_value(); }, 30000));

    // ...one whose upload is under way when the stop comes does not.
    manager->addListenerStage2 ("L", kNoServersTurnList);
    ASSERT_TRUE (pumpUntil ([&]
                            {
                                std::lock_guard<std::mutex> lock (mutex);
                                return reached;
                            },
                            10000));
    manager->disconnect();
    EXPECT_EQ (logCount ("WebRTC: offer for L dropped: its session has ended"), 1);
    client->waitForPendingJob (30000);
    tvtest::pumpMessages (300);
    EXPECT_TRUE (m.requestsTo ("POST", "/session/s1/listener/L/offer").empty());
    EXPECT_EQ (threadsNamed ("TorvelVeyWatch"), 0);
}

TEST_F (SessionFaults, DestroyingTheManagerDuringAFetchAbortsItPromptlyAndRunsNothing)
{
    m.script ({ "GET", "/turn-credentials", 200, R"([{"urls":"stun:127.0.0.1:3478"}])", 4000, false, -1 });
    manager->setSessionId ("s1");
    manager->prefetchTurnCredentials();
    manager->addListener ("L");
    ASSERT_TRUE (waitForLog ("WebRTC: TURN fetch starting on bg thread for L"));

    const auto start = Clock::now();
    manager.reset();
    const auto took = Clock::now() - start;
    EXPECT_LT (took, std::chrono::milliseconds (2500)) << "aborted, not waited out";
    EXPECT_EQ (logCount (js ("WebRTC: TURN fetch returned after WebRTCManager destroyed \xe2\x80\x94 dropping")), 1);
    tvtest::pumpMessages (300);
    EXPECT_EQ (logCount ("WebRTC: addListener stage 2 starting"), 0);
    EXPECT_EQ (threadsNamed ("TorvelVey"), 0);
}

TEST_F (SessionFaults, DestroyingTheManagerWithAStage2AndAReleaseTimerPendingTouchesNothing)
{
    manager->setSessionId ("s1");
    manager->prefetchTurnCredentials();
    ASSERT_TRUE (waitForLog ("WebRTC: TURN prefetch cached"));
    manager->addListenerStage2 ("gone", kNoServersTurnList);
    manager->removeListener ("gone");   // release timer pending
    manager->addListener ("L");         // stage 2 posted
    manager->setState (WebRTCState::Live); // state report posted
    manager.reset();
    tvtest::pumpMessages (1300);
    EXPECT_EQ (logCount ("WebRTC: addListener stage 2 starting for L"), 0);
    EXPECT_TRUE (reported.empty());
    EXPECT_EQ (threadsNamed ("TorvelVey"), 0);
}
