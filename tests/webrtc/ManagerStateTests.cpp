// The manager's own state: the derived streaming state and its notifications, the count of
// connected listeners under any order of connection events and removals, the broadcast thread's
// start serialised with disconnect, and background threads.

#include "WebRTCTestSupport.h"

#include <random>
#include <thread>

using namespace wtest;
using State = rtc::PeerConnection::State;

namespace
{
class ManagerState : public WebRTCTest
{
protected:
    std::shared_ptr<ListenerConnection> addRecord (const std::string& id)
    {
        auto record = std::make_shared<ListenerConnection>();
        record->id = id;
        std::lock_guard<std::mutex> lock (manager->listenersMutex);
        manager->listeners[id] = record;
        return record;
    }

    void fire (const std::shared_ptr<ListenerConnection>& record, State s)
    {
        manager->handleConnectionState (record, record->id, s, manager->currentGeneration());
    }

    int connectedInMap()
    {
        int n = 0;
        std::lock_guard<std::mutex> lock (manager->listenersMutex);
        for (const auto& entry : manager->listeners)
            n += entry.second->isConnected() ? 1 : 0;
        return n;
    }
};
} // namespace

TEST_F (ManagerState, NotifiesEachChangeOnceAndNeverAfterTheSessionEnded)
{
    makeManager();
    manager->updateState();
    tvtest::pumpMessages (30);
    EXPECT_TRUE (reported.empty()) << "inactive and already Disconnected";

    manager->active = true;
    manager->setSessionId ("s1");
    EXPECT_EQ (manager->state.load(), WebRTCState::Disconnected) << "a session alone changes nothing";
    manager->updateState();
    manager->updateState();
    ASSERT_TRUE (pumpUntil ([&] { return ! reported.empty(); }, 2000));
    tvtest::pumpMessages (30);
    EXPECT_EQ (reported, std::vector<WebRTCState> { WebRTCState::WaitingForListeners });

    // The first connected listener makes the state Live.
    auto a = addRecord ("a");
    fire (a, State::Connected);
    ASSERT_TRUE (pumpUntil ([&] { return reported.size() == 2; }, 2000));
    EXPECT_EQ (reported.back(), WebRTCState::Live);

    // A report still in flight when the session ends is not delivered, and disconnect reports nothing.
    fire (a, State::Disconnected);
    manager->active = false;
    manager->disconnect();
    tvtest::pumpMessages (50);
    EXPECT_EQ (reported.size(), 2u);
    EXPECT_EQ (manager->state.load(), WebRTCState::Disconnected);
}

TEST_F (ManagerState, AConnectionsReportRacingTheEndOfItsSessionIsNotDelivered)
{
    makeManager();
    manager->active = true;
    manager->setSessionId ("s1");
    auto a = addRecord ("a");
    const auto generation = manager->currentGeneration();

    // The session ends while the handler of "a" is between counting the connection and reporting
    // the state: the report belongs to the ended session.
    manager->onListenerConnected = [&] (const std::string&) { manager->disconnect(); };
    manager->handleConnectionState (a, "a", State::Connected, generation);
    tvtest::pumpMessages (100);
    EXPECT_TRUE (reported.empty()) << "a state reached the processor after the stop";
    EXPECT_EQ (manager->state.load(), WebRTCState::Disconnected);
}

// Listener "b" stays connected throughout, so any drift of the count shows.
TEST_F (ManagerState, CountFollowsEveryOrderOfEventsAndRemovals)
{
    struct Row
    {
        std::string events; // C Connected, D Disconnected, F Failed, X Closed, R removeListener, A removeAll
        int countOfA;       // how much "a" contributes at the end
    };
    const std::vector<Row> rows {
        { "C", 1 },    { "CC", 1 },   { "CDC", 1 },  { "CDD", 0 },   { "D", 0 },    { "CF", 0 },
        { "CX", 0 },   { "CRF", 0 },  { "CRX", 0 },  { "CRC", 0 },   { "RC", 0 },   { "CFC", 0 },
        { "CDRC", 0 }, { "CA", -1 },  { "ACC", -1 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.events);
        makeManager();
        manager->active = true;
        auto b = addRecord ("b");
        fire (b, State::Connected);
        auto a = addRecord ("a");
        for (const char e : row.events)
        {
            switch (e)
            {
                case 'C': fire (a, State::Connected); break;
                case 'D': fire (a, State::Disconnected); break;
                case 'F': fire (a, State::Failed); break;
                case 'X': fire (a, State::Closed); break;
                case 'R': manager->removeListener ("a"); break;
                case 'A': manager->removeAllListeners(); break;
            }
            ASSERT_TRUE (tvtest::pumpPostedMessages()); // a posted removal arrives
        }
        // After a removal of all, "b" is gone too.
        const int expected = row.countOfA < 0 ? 0 : 1 + row.countOfA;
        EXPECT_EQ (manager->connectedCount.load(), expected);
        EXPECT_EQ (manager->connectedCount.load(), connectedInMap());
        manager.reset();
        client.reset();
    }
}

TEST_F (ManagerState, CountNeverDriftsWhenCallbacksRaceRemovals)
{
    makeManager();
    manager->active = true;
    constexpr int kListeners = 6;
    std::vector<std::shared_ptr<ListenerConnection>> records;
    for (int i = 0; i < kListeners; ++i)
        records.push_back (addRecord ("r" + std::to_string (i)));

    std::atomic<bool> stop { false };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back ([&, t]
                              {
                                  std::mt19937 rng (static_cast<unsigned> (t));
                                  const State states[] = { State::Connected, State::Connected, State::Disconnected,
                                                           State::Failed };
                                  while (! stop.load())
                                  {
                                      auto& r = records[rng() % kListeners];
                                      manager->handleConnectionState (r, r->id, states[rng() % 4], manager->currentGeneration());
                                  }
                              });
    // The message thread removes listeners meanwhile and delivers the posted removals.
    for (int i = 0; i < kListeners; i += 2)
    {
        tvtest::pumpMessages (20);
        manager->removeListener ("r" + std::to_string (i));
    }
    tvtest::pumpMessages (50);
    stop = true;
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE (tvtest::pumpPostedMessages()); // the removals they posted arrive

    EXPECT_GE (manager->connectedCount.load(), 0);
    EXPECT_EQ (manager->connectedCount.load(), connectedInMap());
    manager->removeAllListeners();
    EXPECT_EQ (manager->connectedCount.load(), 0);
}

TEST_F (ManagerState, SendLoopStartsRacingDisconnectNeverLeaveALoopBehind)
{
    makeManager();
    LockFreeQueue<AudioPacket*> queue;
    manager->packetQueue = &queue;

    for (int round = 0; round < 40; ++round)
    {
        manager->setSessionId ("s");
        std::atomic<bool> stop { false };
        std::vector<std::thread> starters;
        for (int t = 0; t < 3; ++t)
            starters.emplace_back ([&]
                                   {
                                       while (! stop.load())
                                           manager->startSendLoop();
                                   });
        std::this_thread::sleep_for (std::chrono::microseconds (200 * (round % 5)));
        manager->disconnect();
        // Once disconnect has returned, no start (a late Connected, say) brings a loop back.
        for (int i = 0; i < 50; ++i)
        {
            EXPECT_FALSE (manager->isSendLoopRunning());
            std::this_thread::sleep_for (std::chrono::microseconds (100));
        }
        stop = true;
        for (auto& t : starters)
            t.join();
        EXPECT_FALSE (manager->isSendLoopRunning());
    }
    EXPECT_EQ (logCount ("WebRTC: broadcast send loop started"), logCount ("WebRTC: broadcast send loop exited"));
    EXPECT_EQ (threadsNamed ("TorvelVeySend"), 0);
}

TEST_F (ManagerState, ABackgroundTaskThatThrowsIsLoggedAndJoinedByTheNext)
{
    makeManager();
    manager->trackBgThread ([] { throw std::runtime_error ("boom"); });
    ASSERT_TRUE (waitForLog ("WebRTC: bg thread threw: boom"));
    ASSERT_TRUE (pumpUntil ([&]
                            {
                                std::lock_guard<std::mutex> lock (manager->bgThreadsMutex);
                                return manager->bgThreads.front().second->load();
                            },
                            2000));
    manager->trackBgThread ([] { throw 42; });
    {
        std::lock_guard<std::mutex> lock (manager->bgThreadsMutex);
        EXPECT_EQ (manager->bgThreads.size(), 1u) << "the finished thread was joined and dropped";
    }
    ASSERT_TRUE (waitForLog ("WebRTC: bg thread threw (unknown)"));
}

// A Failed or Closed report of a connection that has already left (closed unanswered, say) arrives
// after its listener got a newer connection: the newer one stays and nothing is deleted at the
// service. The newer connection's own report still removes it.
TEST_F (ManagerState, ALateReportOfAnOldConnectionLeavesTheListenersNewerOne)
{
    for (const auto last : { State::Failed, State::Closed })
    {
        SCOPED_TRACE ((int) last);
        makeManager();
        manager->active = true;
        manager->setSessionId ("s1");
        m.clearRequests();
        auto old = addRecord ("L");
        manager->dropUnanswered (old);
        auto newer = addRecord ("L");

        fire (old, last);
        tvtest::pumpMessages (50);
        {
            std::lock_guard<std::mutex> lock (manager->listenersMutex);
            ASSERT_EQ (manager->listeners.count ("L"), 1u);
            EXPECT_EQ (manager->listeners["L"], newer);
        }
        client->waitForPendingJob (30000);
        EXPECT_TRUE (m.requestsTo ("DELETE", "/session/s1/listener/L").empty());

        fire (newer, last);
        ASSERT_TRUE (pumpUntil ([&]
                                {
                                    std::lock_guard<std::mutex> lock (manager->listenersMutex);
                                    return manager->listeners.empty();
                                },
                                2000));
        EXPECT_TRUE (pumpUntil ([&] { return m.requestsTo ("DELETE", "/session/s1/listener/L").size() == 1; }, 30000));
        manager.reset();
        client.reset();
    }
}
