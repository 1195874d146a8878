// What bounds the manager's resources however many listeners the service lists: thread starts that
// fail fail one task and never reach the caller, listeners without a TURN list share one fetch, and
// connections stop at the safety bound with one log line per refused listener.

#include "RefusedThreadStarts.h"
#include "WebRTCTestSupport.h"

#include <optional>

using namespace wtest;

namespace
{
class ManagerBounds : public WebRTCTest
{
protected:
    void SetUp() override
    {
        WebRTCTest::SetUp();
        makeManager();
        manager->active = true;
    }

    size_t mapSize()
    {
        std::lock_guard<std::mutex> lock (manager->listenersMutex);
        return manager->listeners.size();
    }

    static std::string name (int i) { return "B" + std::to_string (100 + i); }
};
} // namespace

TEST_F (ManagerBounds, AThreadThatCannotStartFailsOneTaskAndNothingEscapes)
{
    m.script ({ "GET", "/turn-credentials", 200, kNoServersTurnList, 0, false, -1 });
    m.addListener ("s1", "W");
    manager->setSessionId ("s1");
    {
        tvtest::RefusedThreadStarts refused;
        EXPECT_TRUE (refused.isActive());
        EXPECT_NO_THROW (manager->prefetchTurnCredentials());
        EXPECT_NO_THROW (manager->addListener ("L"));
    }
    EXPECT_EQ (logCount ("WebRTC: listener L not added: no thread for its TURN fetch"), 1);
    EXPECT_EQ (logCount ("WebRTC: background thread not started"), 2);

    // A connection whose watchdog could not start would never be closed unanswered and would hold
    // one of the places for good: it is not kept. The connection's own threads start; the system
    // refuses threads from its local description on, which leaves the watchdog.
    std::optional<tvtest::RefusedThreadStarts> refused;
    bool refusedAtTheWatchdog = false;
    capture->whenLogged ("WebRTC: setLocalDescription returned for W",
                         [&]
                         {
                             refused.emplace();
                             capture->whenLogged ("WebRTC: gathering watchdog not started for W",
                                                  [&]
                                                  {
                                                      refusedAtTheWatchdog = refused->isActive();
                                                      refused.reset();
                                                  });
                         });
    EXPECT_NO_THROW (manager->addListenerStage2 ("W", kNoServersTurnList));
    refused.reset();
    capture->whenLogged ({}, nullptr);
    EXPECT_EQ (logCount ("WebRTC: gathering watchdog not started for W"), 1);
    EXPECT_TRUE (refusedAtTheWatchdog);
    EXPECT_EQ (logCount ("WebRTC: connection set-up failed for W"), 0);
    EXPECT_EQ (mapSize(), 0u) << "the connection without a watchdog holds a place";

    // Its next announcement gets a connection with a watchdog, and that connection's offer.
    manager->addListenerStage2 ("W", kNoServersTurnList);
    std::shared_ptr<ListenerConnection> w;
    {
        std::lock_guard<std::mutex> lock (manager->listenersMutex);
        ASSERT_EQ (manager->listeners.count ("W"), 1u);
        w = manager->listeners["W"];
    }
    EXPECT_TRUE (w->gatheringWatchdog.joinable());
    EXPECT_TRUE (pumpUntil ([&] { return w->offer->queuedAtMs.load() != 0; }, 10000));

    // The failed listener is not left half added: its next announcement goes through.
    manager->addListener ("L");
    EXPECT_EQ (logCount ("WebRTC: addListener stage 1 for L"), 2);
    EXPECT_TRUE (waitForLog ("WebRTC: addListener stage 2 starting for L", 1, 30000));
}

TEST_F (ManagerBounds, ListenersWithoutATurnListShareOneFetch)
{
    m.script ({ "GET", "/turn-credentials", 200, kNoServersTurnList, 1500, false, -1 });
    manager->setSessionId ("s1");
    m.clearRequests();
    for (int i = 0; i < 6; ++i)
        manager->addListener (name (i));

    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE (pumpUntil ([&] { return logCount ("WebRTC: addListener stage 2 starting for " + name (i)) == 1; }, 30000))
            << name (i);
    EXPECT_EQ (m.requestsTo ("GET", "/turn-credentials").size(), 1u);
    EXPECT_EQ (logCount ("WebRTC: TURN fetch starting on bg thread"), 1);
    EXPECT_EQ (mapSize(), 6u);
}

TEST_F (ManagerBounds, ConnectionsStopAtTheSafetyBoundAndEachRefusalIsLoggedOnce)
{
    m.script ({ "GET", "/turn-credentials", 200, kNoServersTurnList, 0, false, -1 });
    manager->setSessionId ("s1");
    manager->prefetchTurnCredentials();
    ASSERT_TRUE (waitForLog ("WebRTC: TURN prefetch cached"));

    constexpr int kAnnounced = 40;
    const int bound = static_cast<int> (WebRTCManager::kMaxConnections);
    // Announced twice, as the poll does with listeners that have no offer.
    for (int round = 0; round < 2; ++round)
    {
        for (int i = 0; i < kAnnounced; ++i)
            manager->addListener (name (i));
        tvtest::pumpMessages (300);
    }
    ASSERT_TRUE (pumpUntil ([&] { return mapSize() == static_cast<size_t> (bound); }, 10000));
    tvtest::pumpMessages (300);
    EXPECT_EQ (mapSize(), static_cast<size_t> (bound));
    EXPECT_EQ (logCount (" refused: 32 connections already open or being set up"), kAnnounced - bound);
    EXPECT_EQ (logCount ("WebRTC: listener " + name (kAnnounced - 1) + " refused"), 1);

    // A place that frees up goes to the next listener announced.
    manager->removeListener (name (0));
    manager->addListener (name (kAnnounced - 1));
    ASSERT_TRUE (waitForLog ("WebRTC: addListener stage 2 starting for " + name (kAnnounced - 1), 1, 10000));
    EXPECT_EQ (mapSize(), static_cast<size_t> (bound));
}
