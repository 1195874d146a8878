// Listeners that would otherwise be left with nothing while the session goes on: an offer upload the
// service refuses once, a listener that leaves while its connection gathers (and one that comes back
// with the same id), and a Start while already streaming. Each listener here is a real rtc peer that
// answers through the mock service, and the test passes only when it hears the stream.

#include "ListenerSessionTest.h"

#include <thread>

using namespace wtest;
using rtc::impl::LoopbackAnswerer;

namespace
{
class ListenerRecovery : public ListenerSessionTest
{
protected:
    ListenerRecovery() : ListenerSessionTest ("studio-recovery") {}

    void TearDown() override
    {
        if (manager != nullptr)
            manager->beforeOfferUpload = nullptr;
        ListenerSessionTest::TearDown();
    }

    // What the processor's stop does before the next start (the session stays at the service).
    void stopSession()
    {
        manager->active = false;
        manager->disconnect();
        client->waitForPendingJob (1000);
        client->reset();
    }

    // The listener page: waits for an offer other than `previous`, answers it, and returns the peer.
    std::unique_ptr<LoopbackAnswerer> answerOffer (const std::string& lid, int timeoutMs,
                                                   const std::string& previous = {}, std::string* offerText = nullptr)
    {
        std::optional<tvtest::ListenerOffer> offer;
        if (! pumpUntil ([&]
                         {
                             offer = m.readOffer (sid, lid, 0);
                             return offer.has_value() && offer->offer != previous;
                         },
                         timeoutMs))
            return nullptr;
        if (offerText != nullptr)
            *offerText = offer->offer;
        return answerWithNewPeer (lid, *offer);
    }

    // The listener is connected and hears the frames queued from now on.
    void expectHears (LoopbackAnswerer& answerer, int connected)
    {
        ASSERT_TRUE (pumpUntil ([&] { return answerer.waitConnected (std::chrono::milliseconds (0)); }, 15000));
        ASSERT_TRUE (pumpUntil ([&] { return manager->connectedCount.load() == connected; }, 10000));
        const auto before = answerer.rtp().size();
        sendFrames (10, 0);
        EXPECT_TRUE (answerer.waitRtpCount (before + 10, std::chrono::seconds (5)));
    }

    size_t mapSize()
    {
        std::lock_guard<std::mutex> lock (manager->listenersMutex);
        return manager->listeners.size();
    }
};
} // namespace

// The service answers the first offer upload with 503: the poll announces the listener again, and
// the offer goes out again instead of "already exists, skipping".
TEST_F (ListenerRecovery, AnOfferTheServiceRefusedOnceIsSentAgain)
{
    m.script ({ "POST", "/session/" + sid + "/listener/L/offer", 503, R"({"error":"unavailable"})" });
    startSession();
    m.addListener (sid, "L");

    // The poll announces a listener without an offer again after 15 s.
    auto answerer = answerOffer ("L", 30000);
    ASSERT_NE (answerer, nullptr) << "no offer ever reached the service";
    EXPECT_EQ (m.requestsTo ("POST", "/session/" + sid + "/listener/L/offer").size(), 2u);
    EXPECT_EQ (logCount ("WebRTC: listener L has no offer at the service, sending it again"), 1);
    expectHears (*answerer, 1);
}

// The listener leaves while its connection gathers (its offer goes nowhere) and joins again with the
// same id: it gets the offer.
TEST_F (ListenerRecovery, AListenerThatLeftDuringGatheringAndCameBackGetsTheOffer)
{
    std::atomic<bool> left { false };
    manager->beforeOfferUpload = [&] (const std::string& id)
    {
        if (id == "L" && ! left.exchange (true))
            m.removeListener (sid, "L");
    };
    startSession();
    m.addListener (sid, "L");

    // The upload finds the listener gone; a poll sees it gone; then it joins again.
    ASSERT_TRUE (pumpUntil ([&] { return ! m.requestsTo ("POST", "/session/" + sid + "/listener/L/offer").empty(); }, 30000));
    const auto seen = m.requests().size();
    ASSERT_TRUE (pumpUntil ([&] { return m.requestsTo ("GET", "/session/" + sid).size() > seen; }, 30000));
    ASSERT_TRUE (pumpUntil ([&] { return m.requests().size() > seen + 1; }, 30000));
    m.addListener (sid, "L");

    auto answerer = answerOffer ("L", 30000);
    ASSERT_NE (answerer, nullptr) << "the listener that came back got no offer";
    expectHears (*answerer, 1);
}

// The listener leaves while its connection gathers and never comes back: its connection does not
// stay until the session ends, and nothing is deleted at the service for it.
TEST_F (ListenerRecovery, AConnectionLeftUnansweredIsClosed)
{
    manager->watchdogTimes.answerWait = std::chrono::milliseconds (1500);
    manager->beforeOfferUpload = [&] (const std::string& id)
    {
        if (id == "L")
            m.removeListener (sid, "L");
    };
    startSession();
    m.addListener (sid, "L");
    ASSERT_TRUE (pumpUntil ([&] { return mapSize() == 1; }, 15000));
    ASSERT_TRUE (pumpUntil ([&] { return ! m.requestsTo ("POST", "/session/" + sid + "/listener/L/offer").empty(); }, 30000));

    ASSERT_TRUE (pumpUntil ([&] { return mapSize() == 0; }, 10000)) << "the connection stayed";
    EXPECT_EQ (logCount ("WebRTC: closing the unanswered connection of L"), 1);
    EXPECT_TRUE (m.requestsTo ("DELETE", "/session/" + sid + "/listener/L").empty());
    EXPECT_EQ (threadsNamed ("TorvelVeyWatch"), 0);
}

// Start while already streaming (what a restored project does): the service keeps the listener with
// its old offer and answer, so the new poll never announces it; it must hear the stream again.
TEST_F (ListenerRecovery, AListenerHearsTheStreamAgainAfterARestart)
{
    startSession();
    m.addListener (sid, "L");
    std::string firstOffer;
    auto first = answerOffer ("L", 15000, {}, &firstOffer);
    ASSERT_NE (first, nullptr);
    expectHears (*first, 1);

    stopSession();
    startSession();

    // The page answers the new offer once one is there.
    auto second = answerOffer ("L", 30000, firstOffer);
    ASSERT_NE (second, nullptr) << "the listener was never offered again";
    expectHears (*second, 1);
    EXPECT_EQ (logCount ("WebRTC: offering L a new connection"), 1);
}
