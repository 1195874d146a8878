// A listener's answer and remote candidates, applied once, and the removal of listeners: one at a
// time (deleted at the service, state updated) or all at once (nothing deleted), each connection
// released about a second later.

#include "WebRTCTestSupport.h"

#include "loopback_answerer.hpp"

#include <thread>

using namespace wtest;
using rtc::impl::LoopbackAnswerer;

namespace
{
const std::string kRaw = "candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host";
const std::string kRaw2 = "candidate:2 1 UDP 2122252543 127.0.0.1 40002 typ host";

class Answers : public WebRTCTest
{
protected:
    void SetUp() override
    {
        WebRTCTest::SetUp();
        makeManager();
        manager->active = true;
        manager->setSessionId ("s");
    }

    std::shared_ptr<ListenerConnection> record (const std::string& id)
    {
        std::lock_guard<std::mutex> lock (manager->listenersMutex);
        const auto found = manager->listeners.find (id);
        return found == manager->listeners.end() ? nullptr : found->second;
    }

    // Sets up the listener for real and returns an answer made for its offer.
    std::string setUpAndAnswer (const std::string& id)
    {
        manager->addListenerStage2 (id, kNoServersTurnList);
        auto r = record (id);
        EXPECT_NE (r, nullptr);
        std::optional<rtc::Description> offer;
        EXPECT_TRUE (pumpUntil ([&] { return (offer = r->pc->localDescription()).has_value(); }, 5000));
        answerers.push_back (std::make_unique<LoopbackAnswerer> (LoopbackAnswerer::Options {}));
        return answerers.back()->answer (offer->generateSdp());
    }

    static juce::StringArray strings (const std::vector<std::string>& v)
    {
        juce::StringArray out;
        for (const auto& s : v)
            out.add (js (s));
        return out;
    }

    std::vector<std::unique_ptr<LoopbackAnswerer>> answerers;
};
} // namespace

TEST_F (Answers, CandidatesAreAddedOrRefusedAsTheTableSays)
{
    struct Row
    {
        std::vector<std::string> candidates;
        int added;          // -1: the operation ends with an error line and no count line
    };
    const std::vector<Row> rows {
        { {}, 0 },
        { { "", kRaw, "" }, 1 },
        { { kRaw, R"({"candidate":")" + kRaw2 + R"(","sdpMid":"audio"})", R"({"candidate":")" + kRaw + R"(","sdpMid":""})" }, 3 },
        { { R"({"sdpMid":"audio"})", kRaw }, -1 },
        { { "{not json" }, -1 },
    };
    int i = 0;
    for (const auto& row : rows)
    {
        const std::string id = "L" + std::to_string (i++);
        SCOPED_TRACE (id);
        const auto answer = setUpAndAnswer (id);
        restartCapture();
        manager->onListenerAnswer (id, answer, strings (row.candidates));
        if (row.added >= 0)
        {
            EXPECT_EQ (logCount ("WebRTC: added " + juce::String (row.added) + " remote ICE candidates for listener " + js (id)), 1);
            EXPECT_EQ (logCount ("WebRTC: onListenerAnswer error: "), 0);
        }
        else
        {
            EXPECT_EQ (logCount ("WebRTC: onListenerAnswer error: "), 1);
            EXPECT_EQ (logCount ("remote ICE candidates for listener"), 0);
        }
        // Once only.
        manager->onListenerAnswer (id, answer, {});
        EXPECT_EQ (logCount ("WebRTC: answer already processed for " + js (id)), 1);
    }
}

// An answer the layer refuses leaves a connection that would never connect nor fail: it goes as a
// failed one does (closed, uncounted, deleted at the service, its watchdog joined), and frees the
// listener's place.
TEST_F (Answers, ARejectedAnswerClosesTheConnectionAndFreesItsPlace)
{
    m.clearRequests();
    setUpAndAnswer ("L");
    std::weak_ptr<ListenerConnection> rejected = record ("L");
    manager->countConnected (*record ("L")); // as if a report had counted it meanwhile
    manager->updateState();
    ASSERT_TRUE (pumpUntil ([&] { return ! reported.empty() && reported.back() == WebRTCState::Live; }, 5000));
    restartCapture();
    manager->onListenerAnswer ("L", "v=0 answer", {});
    EXPECT_EQ (logCount ("WebRTC: onListenerAnswer error: "), 1);
    EXPECT_EQ (logCount ("WebRTC: removeListener L"), 1);
    EXPECT_EQ (record ("L"), nullptr);
    EXPECT_EQ (manager->connectedCount.load(), 0);
    EXPECT_EQ (threadsNamed ("TorvelVeyWatch"), 0) << "the watchdog was joined";
    ASSERT_TRUE (pumpUntil ([&] { return m.requestsTo ("DELETE", "/session/s/listener/L").size() == 1; }, 30000));
    ASSERT_TRUE (pumpUntil ([&] { return rejected.expired(); }, 5000)) << "the connection was never released";
    ASSERT_TRUE (pumpUntil ([&] { return reported.back() == WebRTCState::WaitingForListeners; }, 5000));

    // The place is free: the listener, announced again, gets a connection of its own.
    setUpAndAnswer ("L");
    EXPECT_NE (record ("L"), nullptr);
    EXPECT_EQ (logCount ("WebRTC: onListenerAnswer error: "), 1) << "logged once";

    manager->onListenerAnswer ("nobody", "v=0", {});
    EXPECT_EQ (logCount ("WebRTC: onListenerAnswer for unknown listener nobody"), 1);
}

TEST_F (Answers, RemovingOneListenerDeletesItAtTheServiceAndUpdatesTheState)
{
    m.clearRequests();
    setUpAndAnswer ("L");
    auto r = record ("L");
    manager->countConnected (*r);
    manager->updateState();
    ASSERT_TRUE (pumpUntil ([&] { return ! reported.empty() && reported.back() == WebRTCState::Live; }, 2000));

    manager->removeListener ("L");
    EXPECT_EQ (manager->connectedCount.load(), 0);
    EXPECT_EQ (record ("L"), nullptr);
    EXPECT_EQ (logCount ("WebRTC: removeListener L"), 1);
    ASSERT_TRUE (pumpUntil ([&] { return reported.back() == WebRTCState::WaitingForListeners; }, 2000));
    ASSERT_TRUE (pumpUntil ([&] { return m.requestsTo ("DELETE", "/session/s/listener/L").size() == 1; }, 30000));

    manager->removeListener ("L"); // gone already: nothing
    EXPECT_EQ (logCount ("WebRTC: removeListener L"), 1);
}

TEST_F (Answers, RemovingAllClosesEveryoneInKeyOrderWithoutDeletesOrStates)
{
    for (const auto* id : { "c", "a", "b" })
        setUpAndAnswer (id);
    manager->countConnected (*record ("a"));
    manager->countConnected (*record ("b"));
    tvtest::pumpMessages (30);
    tvtest::pumpPostedMessages(); // every report so far is in before the count is taken
    m.clearRequests();
    const auto before = reported.size();

    manager->removeAllListeners();
    EXPECT_EQ (manager->connectedCount.load(), 0);
    const auto lines = logLines();
    std::vector<std::string> closing;
    for (const auto& line : lines)
        if (line.contains ("WebRTC: removeAllListeners closing "))
            closing.push_back (line.fromLastOccurrenceOf (" ", false, false).toStdString());
    EXPECT_EQ (closing, (std::vector<std::string> { "a", "b", "c" }));
    tvtest::pumpMessages (300);
    EXPECT_EQ (reported.size(), before);
    EXPECT_TRUE (m.requestsTo ("DELETE", "/session/s/listener/a").empty());
    EXPECT_EQ (threadsNamed ("TorvelVeyWatch"), 0) << "every watchdog joined";
}

TEST_F (Answers, RemovedConnectionsAreReleasedAboutASecondAfterTheFirstRemoval)
{
    setUpAndAnswer ("a");
    setUpAndAnswer ("b");
    std::weak_ptr<ListenerConnection> a = record ("a"), b = record ("b");
    manager->removeListener ("a");
    tvtest::pumpMessages (500);
    manager->removeListener ("b");
    tvtest::pumpMessages (150);
    EXPECT_FALSE (a.expired());
    EXPECT_FALSE (b.expired());
    ASSERT_TRUE (pumpUntil ([&] { return a.expired() && b.expired(); }, 2000)) << "the first timer releases both";
}

// The watchdog gives up on the answer on its own thread and hands the close to the message thread;
// an answer taken between the two keeps the connection (the poll never hands it over again), and the
// listener connects.
TEST_F (Answers, AnAnswerTakenWhileTheUnansweredCloseIsOnItsWayKeepsTheConnection)
{
    manager->watchdogTimes = { milliseconds (100), milliseconds (100), milliseconds (300), milliseconds (1500) };
    const auto answer = setUpAndAnswer ("L");
    auto r = record ("L");
    auto& answerer = *answerers.back();
    const auto answerCandidates = answerer.waitCandidates (std::chrono::seconds (10));
    ASSERT_TRUE (pumpUntil ([&] { return r->offer->offerUploaded.load(); }, 30000));
    for (const auto& line : r->offer->candidates())
        answerer.addRemoteCandidate (line.toStdString());

    // The watchdog gives up; its close waits on the message thread, which does not run meanwhile.
    const auto until = Clock::now() + std::chrono::seconds (10);
    while (logCount ("WebRTC: listener L gave no answer in 1 s") == 0 && Clock::now() < until)
        std::this_thread::sleep_for (milliseconds (5));
    ASSERT_EQ (logCount ("WebRTC: listener L gave no answer in 1 s"), 1);
    ASSERT_EQ (record ("L"), r) << "the close ran before the answer could come";

    manager->onListenerAnswer ("L", answer, strings (answerCandidates));
    const juce::String kept = "WebRTC: listener L answered in time after all: its connection stays";
    const juce::String closed = "WebRTC: closing the unanswered connection of L";
    ASSERT_TRUE (pumpUntil ([&] { return logCount (kept) + logCount (closed) > 0; }, 5000));
    EXPECT_EQ (logCount (closed), 0);
    ASSERT_EQ (record ("L"), r);
    EXPECT_TRUE (pumpUntil ([&] { return manager->connectedCount.load() == 1; }, 15000)) << "the listener never connected";
    EXPECT_TRUE (answerer.waitConnected (std::chrono::seconds (5)));
}
