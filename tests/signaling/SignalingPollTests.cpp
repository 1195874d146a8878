// The listener poll against the mock service: announcements, answer fetches, counts, failures,
// refusals, back-off, pacing and stopping.

#include "SignalingTestSupport.h"

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace sigtest;
using tvtest::ScriptedReply;

namespace
{
struct Counts
{
    int registered, answered, notListening, failures;
    bool operator== (const Counts& o) const
    {
        return registered == o.registered && answered == o.answered && notListening == o.notListening && failures == o.failures;
    }
};

std::ostream& operator<< (std::ostream& os, const Counts& c)
{
    return os << "{" << c.registered << "," << c.answered << "," << c.notListening << "," << c.failures << "}";
}

std::vector<long long> gapsMs (const std::vector<tvtest::RecordedRequest>& log)
{
    std::vector<long long> gaps;
    for (size_t i = 1; i < log.size(); ++i)
        gaps.push_back (msBetween (log[i - 1].time, log[i].time));
    return gaps;
}

// Posts a listener's offer the way the plug-in would, so that the mock lists it with an offer.
void giveOffer (const tvtest::MockSignalingService& m, const std::string& sid, const std::string& lid)
{
    const auto reply = m.request ("POST", "/session/" + sid + "/listener/" + lid + "/offer",
                                  R"({"offer":"v=0","iceCandidates":[],"bufferMs":0})");
    ASSERT_EQ (reply.status, 200) << reply.body;
}
} // namespace

//==============================================================================
TEST_F (SignalingTest, ListenersWithoutOfferAreAnnouncedOnceThenAgainAfter15Seconds)
{
    struct Announcement
    {
        std::string id;
        Clock::time_point at;
    };
    std::vector<Announcement> announced;

    auto client = makeClient();
    client->onNewListener = [&] (const juce::String& id) { announced.push_back ({ ss (id), Clock::now() }); };

    const std::string sid = "ann";
    m.addListener (sid, "L1");
    m.addListener (sid, "L2");
    giveOffer (m, sid, "L2");
    m.addListener (sid, "L3");

    auto countFor = [&] (const std::string& id)
    { return std::count_if (announced.begin(), announced.end(), [&] (const Announcement& a) { return a.id == id; }); };
    auto pollsSoFar = [&] { return m.requestsTo ("GET", "/session/ann").size(); };
    auto pumpUntilPolls = [&] (size_t n) { return pumpUntil ([&] { return pollsSoFar() >= n; }, 30000); };

    const auto start = Clock::now();
    client->pollForListeners (js (sid));
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return countFor ("L1") == 1 && countFor ("L3") == 1; }, 30000));
    const auto firstL1 = std::find_if (announced.begin(), announced.end(), [] (const Announcement& a) { return a.id == "L1"; })->at;
    EXPECT_EQ (countFor ("L2"), 0) << "a listener listed with its offer is never announced";

    // L2's offer disappears (the listener rejoins without one): announced as new.
    m.removeListener (sid, "L2");
    m.addListener (sid, "L2");
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return countFor ("L2") == 1; }, 30000));

    // L3 leaves for at least one reply and comes back: announced as new again.
    m.removeListener (sid, "L3");
    ASSERT_TRUE (pumpUntilPolls (pollsSoFar() + 2));
    m.addListener (sid, "L3");
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return countFor ("L3") == 2; }, 30000));

    // Ten seconds on, L1 has not been announced again.
    tvtest::pumpMessagesUntil ([] { return false; }, static_cast<int> (std::max<long long> (0, 10000 - msBetween (start, Clock::now()))));
    EXPECT_EQ (countFor ("L1"), 1);

    // From 15 s on it is re-announced, once.
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return countFor ("L1") == 2; }, 30000));
    const auto secondL1 = std::find_if (announced.rbegin(), announced.rend(), [] (const Announcement& a) { return a.id == "L1"; })->at;
    EXPECT_GE (msBetween (firstL1, secondL1), 15000);
    EXPECT_LT (msBetween (firstL1, secondL1), 16600);
    tvtest::pumpMessages (500);
    EXPECT_EQ (countFor ("L1"), 2);

    client->stopPolling();
    client->waitForPendingJob (30000);
    EXPECT_EQ (logCount ("Signaling: new listener detected: L1"), 1);
    EXPECT_EQ (logCount ("Signaling: re-announcing listener with no offer: L1"), 1);
    EXPECT_EQ (logCount ("Signaling: new listener detected: L2"), 1);
    EXPECT_EQ (logCount ("Signaling: new listener detected: L3"), 2);
}

//==============================================================================
TEST_F (SignalingTest, AnswerFetchTries)
{
    const std::string sid = "ans";
    Recorder rec;
    auto client = makeClient (&rec);

    // A: answer with candidates on the first try.
    // B: answer without candidates every time: three tries 500 ms apart, delivered without candidates.
    // C: three failing tries, then a fresh fetch in the next cycle.
    // D: first try has an answer without candidates, the two later ones fail: the first answer counts.
    for (const char* lid : { "A", "B", "C", "D" })
        m.addListener (sid, lid);
    m.postAnswer (sid, "A", "answer-A", Strings { "candidate:a1", "candidate:a2" });
    m.postAnswer (sid, "B", "answer-B", std::vector<std::string> {});
    m.postAnswer (sid, "C", "answer-C", Strings { "candidate:c1" });
    m.postAnswer (sid, "D", "answer-D", std::vector<std::string> {});
    m.script ({ "GET", "/session/ans/listener/C/answer", 500, "down", 0, false, 3 });
    m.script ({ "GET", "/session/ans/listener/D/answer", 0, {}, 0, false, 1 });
    m.script ({ "GET", "/session/ans/listener/D/answer", 500, "down", 0, false, 2 });

    client->pollForListeners (js (sid));
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return rec.answers.size() >= 4; }, 30000));
    // A few more cycles: nothing already delivered is fetched again.
    const auto polls = m.requestsTo ("GET", "/session/ans").size();
    waitForCount ("GET", "/session/ans", polls + 2, 30000);
    tvtest::pumpMessages (100);
    client->stopPolling();
    client->waitForPendingJob (30000);

    auto answerGets = [&] (const char* lid) { return m.requestsTo ("GET", "/session/ans/listener/" + std::string (lid) + "/answer"); };
    EXPECT_EQ (answerGets ("A").size(), 1u);
    EXPECT_EQ (answerGets ("B").size(), 3u);
    EXPECT_EQ (answerGets ("C").size(), 4u);
    EXPECT_EQ (answerGets ("D").size(), 3u);
    for (const char* lid : { "B", "D" })
        for (auto gap : gapsMs (answerGets (lid)))
        {
            EXPECT_GE (gap, 480) << lid;
            EXPECT_LT (gap, 900) << lid;
        }

    // C's retry came with a later list request than its failed tries.
    const auto c = answerGets ("C");
    const auto lists = m.requestsTo ("GET", "/session/ans");
    EXPECT_TRUE (std::any_of (lists.begin(), lists.end(), [&] (const auto& l) { return l.time > c[2].time && l.time < c[3].time; }));

    ASSERT_EQ (rec.answers.size(), 4u);
    std::map<std::string, Recorder::Answer> byId;
    for (const auto& a : rec.answers)
        byId[a.listenerId] = a;
    EXPECT_EQ (byId["A"].sdp, "answer-A");
    EXPECT_EQ (byId["A"].candidates, (std::vector<std::string> { "candidate:a1", "candidate:a2" }));
    EXPECT_EQ (byId["B"].sdp, "answer-B");
    EXPECT_TRUE (byId["B"].candidates.empty());
    EXPECT_EQ (byId["C"].sdp, "answer-C");
    EXPECT_EQ (byId["C"].candidates, std::vector<std::string> { "candidate:c1" });
    EXPECT_EQ (byId["D"].sdp, "answer-D");
    EXPECT_TRUE (byId["D"].candidates.empty());

    EXPECT_EQ (logCount (js ("[Torvel Vey ERROR] Signaling: answer fetch failed for C \xe2\x80\x94 will retry on next poll")), 1);
    EXPECT_EQ (logCount ("Signaling: answer received for listener C"), 1);
    EXPECT_EQ (client->answeredListenerCount.load(), 4);
}

//==============================================================================
TEST_F (SignalingTest, CountsFollowEachListReply)
{
    const std::string fixture = R"({"listeners":{
        "a":{"hasOffer":true},
        "b":{"hasOffer":true,"hasAnswer":true},
        "c":{"hasOffer":true,"hasAnswer":true,"listening":false},
        "d":{"hasOffer":true,"hasAnswer":true,"listening":true},
        "e":"not an object",
        "f":{"hasOffer":true,"listening":false}},"paused":false})";

    // Each cycle that ends with a wait asks for the interval: a snapshot of the counts then.
    std::mutex lock;
    std::vector<Counts> snapshots;
    auto client = makeClient();
    client->getPollIntervalMs = [&]
    {
        std::lock_guard<std::mutex> g (lock);
        snapshots.push_back ({ client->registeredListenerCount.load(), client->answeredListenerCount.load(),
                               client->notListeningCount.load(), client->consecutivePollFailures.load() });
        return 1000;
    };
    m.script ({ "GET", "/session/cnt/listener/*/answer", 200, R"({"answer":"v=0","candidates":["c"]})", 0, false, -1 });

    struct Step
    {
        int status;
        std::string body;
        Counts expected;
    };
    const std::vector<Step> steps {
        { 200, fixture, { 6, 3, 1, 0 } },
        { 500, "down", { 6, 3, 1, 1 } },               // a failure keeps the counts
        { 403, R"({"error":"other"})", { 6, 3, 1, 1 } }, // so does another refusal, and it is no failure
        { 200, R"({"listeners":{}})", { 0, 0, 0, 0 } },
        { 200, fixture, { 6, 3, 1, 0 } },
        { 200, "", { 0, 0, 0, 0 } },
        { 200, fixture, { 6, 3, 1, 0 } },
        { 200, "not json", { 0, 0, 0, 0 } },
        { 200, fixture, { 6, 3, 1, 0 } },
        { 200, R"({"listeners":[]})", { 0, 0, 0, 0 } },
    };

    // The first cycle skips its wait, so it gets a reply that no snapshot looks at.
    m.script ({ "GET", "/session/cnt", 200, fixture });
    for (const auto& step : steps)
        m.script ({ "GET", "/session/cnt", step.status, step.body });

    client->pollForListeners ("cnt");
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&]
                                            {
                                                std::lock_guard<std::mutex> g (lock);
                                                return snapshots.size() >= steps.size();
                                            },
                                            30000));
    client->stopPolling();
    client->waitForPendingJob (30000);

    std::lock_guard<std::mutex> g (lock);
    for (size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ (snapshots[i], steps[i].expected) << "step " << i << ": " << steps[i].status << " " << steps[i].body;

    // Forgotten listeners are fetched again once listed again; remembered ones are not.
    EXPECT_EQ (m.requestsTo ("GET", "/session/cnt/listener/b/answer").size(), 2u);
}

//==============================================================================
TEST_F (SignalingTest, ThirdFailureInARowReportsTheNetworkOnceAndA200StartsAgain)
{
    Recorder rec;
    std::atomic<int> failuresAtInterval { -1 };
    auto client = makeClient (&rec);
    client->getPollIntervalMs = [&] { failuresAtInterval = client->consecutivePollFailures.load(); return 1000; };

    // Four failures in a row, the third a dropped connection (a transfer failure, status -1).
    m.script ({ "GET", "/session/net", 500, "down", 0, false, 2 });
    m.script ({ "GET", "/session/net", 0, {}, 0, true, 1 });
    m.script ({ "GET", "/session/net", 500, "down", 0, false, 1 });
    client->pollForListeners ("net");
    ASSERT_TRUE (pumpUntil ([&] { return m.requestsTo ("GET", "/session/net").size() >= 5; }, 30000));
    pumpUntil ([&] { return ! rec.errors.empty() && logCount ("status=500 (4 seguidos)") > 0; }, 30000);
    tvtest::pumpMessages (200); // and no report comes twice

    const char* statuses[] = { "500", "500", "-1", "500" };
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ (logCount ("[Torvel Vey ERROR] Signaling: poll failed status=" + juce::String (statuses[n - 1]) + " ("
                             + juce::String (n) + " seguidos)"), 1) << n;
    EXPECT_EQ (logCount ("[Torvel Vey ERROR] Signaling: curl GET failed: "), 1);
    EXPECT_EQ (rec.errors, std::vector<std::string> { "network_unreachable" });

    // The fifth reply was a 200: the count is back at 0 and three new failures report again.
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return failuresAtInterval.load() == 0; }, 30000));
    EXPECT_EQ (client->consecutivePollFailures.load(), 0);
    m.script ({ "GET", "/session/net", 500, "down", 0, false, 3 });
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return rec.errors.size() == 2; }, 30000));
    EXPECT_EQ (rec.errors[1], "network_unreachable");

    client->stopPolling();
    client->waitForPendingJob (30000);
    EXPECT_EQ (client->consecutivePollFailures.load(), 3) << "stopping does not clear the count";
}

//==============================================================================
TEST_F (SignalingTest, TemporarilyUnavailableBacksOffOneTwoFourSecondsAndA200ResetsIt)
{
    Recorder rec;
    auto client = makeClient (&rec);
    const std::string refusal = R"({"error":"service_temporarily_unavailable"})";
    m.script ({ "GET", "/session/bo", 403, refusal, 0, false, 3 });
    m.script ({ "GET", "/session/bo", 200, R"({"listeners":{}})" });
    m.script ({ "GET", "/session/bo", 403, refusal });

    client->pollForListeners ("bo");
    ASSERT_TRUE (pumpUntil ([&] { return m.requestsTo ("GET", "/session/bo").size() >= 7; }, 30000));
    tvtest::pumpMessages (100);
    const auto log = m.requestsTo ("GET", "/session/bo");
    client->stopPolling();
    client->waitForPendingJob (30000);
    tvtest::pumpPostedMessages();

    ASSERT_GE (log.size(), 7u);
    const auto gaps = gapsMs (log);
    // Refusal, 1 s, refusal, 2 s, refusal, 4 s, 200 (the first cycle to end skips its wait), at once a
    // refusal, 1 s (the 200 reset the back-off), 200, the 1 s interval, then the next request.
    const std::vector<long long> expected { 1000, 2000, 4000, 0, 1000, 1000 };
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_GE (gaps[i], expected[i] - 20) << "gap " << i;
        EXPECT_LT (gaps[i], expected[i] + 350) << "gap " << i;
    }
    EXPECT_EQ (rec.errors, std::vector<std::string> (4, "service_temporarily_unavailable"));
    EXPECT_EQ (client->consecutivePollFailures.load(), 0);
}

TEST_F (SignalingTest, SessionInUseEndsThePollAfterOneRequest)
{
    Recorder rec;
    auto client = makeClient (&rec);
    client->getPollIntervalMs = [] { return 1000; };
    m.script ({ "GET", "/session/siu", 403, R"({"error":"session_in_use"})" });

    client->pollForListeners ("siu");
    client->waitForPendingJob (30000);
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return ! rec.errors.empty(); }, 30000));
    std::this_thread::sleep_for (milliseconds (1500));

    EXPECT_EQ (m.requestsTo ("GET", "/session/siu").size(), 1u);
    EXPECT_EQ (rec.errors, std::vector<std::string> { "session_in_use" });
    EXPECT_EQ (logCount (js ("[Torvel Vey ERROR] Signaling: poll 403 session_in_use \xe2\x80\x94 stopping poll")), 1);
    EXPECT_EQ (logCount ("Signaling: doPollForListeners exited"), 1);
    EXPECT_EQ (client->consecutivePollFailures.load(), 0);
    EXPECT_EQ (client->registeredListenerCount.load(), 0);
}

//==============================================================================
TEST_F (SignalingTest, IntervalBelowOneSecondBecomesOneSecond)
{
    struct Row
    {
        const char* name;
        std::function<int()> interval;
        long long expectedMs;
    };
    const std::vector<Row> rows {
        { "500", [] { return 500; }, 1000 },
        { "0", [] { return 0; }, 1000 },
        { "-5", [] { return -5; }, 1000 },
        { "unset", nullptr, 1000 },
        { "2500 is used as it is", [] { return 2500; }, 2500 },
    };

    std::vector<std::unique_ptr<SignalingClient>> clients;
    for (size_t i = 0; i < rows.size(); ++i)
    {
        clients.push_back (makeClient());
        clients.back()->getPollIntervalMs = rows[i].interval;
        clients.back()->pollForListeners ("iv-" + juce::String (static_cast<int> (i)));
    }

    for (size_t i = 0; i < rows.size(); ++i)
    {
        SCOPED_TRACE (rows[i].name);
        const auto log = waitForCount ("GET", "/session/iv-" + std::to_string (i), 3, 30000);
        ASSERT_GE (log.size(), 3u);
        const auto gaps = gapsMs (log);
        EXPECT_LT (gaps[0], 300) << "the first two requests go back to back";
        EXPECT_GE (gaps[1], rows[i].expectedMs - 20);
        // Generous above: a loaded two-core runner delays the TLS round trip, never shortens it.
        EXPECT_LT (gaps[1], rows[i].expectedMs + 700);
    }
    for (auto& c : clients)
        c->stopPolling();
    clients.clear();
    EXPECT_EQ (logCount (js ("Signaling: immediate first poll \xe2\x80\x94 skipping sleep")), static_cast<int> (rows.size()));
}

//==============================================================================
TEST_F (SignalingTest, StopEndsTheWaitQuicklyAndAStoppedPollAsksNothingMore)
{
    std::atomic<int> intervalCalls { 0 };
    auto client = makeClient();
    client->getPollIntervalMs = [&] { ++intervalCalls; return 30000; };

    client->pollForListeners ("stop");
    waitForCount ("GET", "/session/stop", 2, 30000);
    std::this_thread::sleep_for (milliseconds (300));

    const auto stopAt = Clock::now();
    client->stopPolling();
    client->waitForPendingJob (30000);
    EXPECT_LT (msBetween (stopAt, Clock::now()), 200);
    EXPECT_EQ (logCount ("Signaling: doPollForListeners exited"), 1);
    EXPECT_EQ (intervalCalls.load(), 1);

    // A stop during a request: the poll ends after it without asking for another interval.
    client->getPollIntervalMs = [&] { ++intervalCalls; return 1000; };
    m.clearRequests();
    m.script ({ "GET", "/session/stop", 0, {}, 0, false, 2 });
    m.script ({ "GET", "/session/stop", 0, {}, 1000 });
    intervalCalls = 0;
    client->pollForListeners ("stop");
    ASSERT_EQ (waitForCount ("GET", "/session/stop", 3, 30000).size(), 3u);
    client->stopPolling();
    client->waitForPendingJob (30000);
    EXPECT_EQ (intervalCalls.load(), 1);
    EXPECT_EQ (m.requestsTo ("GET", "/session/stop").size(), 3u);

    // A stop while no poll runs does not keep the next poll from running.
    m.clearRequests();
    client->stopPolling();
    client->pollForListeners ("stop");
    EXPECT_GE (waitForCount ("GET", "/session/stop", 3, 30000).size(), 3u);
    client->stopPolling();
}

TEST_F (SignalingTest, AStoppedPollDeliversNothing)
{
    Recorder rec;
    auto client = makeClient (&rec);

    // The list reply is held 1.5 s; the poll is stopped while it waits for it; its new listener never arrives.
    m.addListener ("stale", "late");
    m.postAnswer ("stale", "late", "v=0", Strings { "c" });
    m.script ({ "GET", "/session/stale", 0, {}, 1500 });
    client->pollForListeners ("stale");
    ASSERT_TRUE (pumpUntil ([&] { return ! m.requestsTo ("GET", "/session/stale").empty(); }, 30000));
    client->stopPolling();
    tvtest::pumpMessages (2500);
    client->waitForPendingJob (30000);
    EXPECT_TRUE (rec.newListeners.empty());
    EXPECT_TRUE (rec.answers.empty());
    EXPECT_TRUE (m.requestsTo ("GET", "/session/stale/listener/late/answer").empty());

    // Results already posted when the poll is stopped or the client reset are dropped on delivery.
    for (const bool viaReset : { false, true })
    {
        SCOPED_TRACE (viaReset ? "reset" : "stopPolling");
        m.clearRequests();
        const int before = logCount ("Signaling: answer received for listener late");
        client->pollForListeners ("stale");
        const auto deadline = Clock::now() + milliseconds (30000);
        while (logCount ("Signaling: answer received for listener late") == before && Clock::now() < deadline)
            std::this_thread::sleep_for (milliseconds (5)); // no message pumping: the results stay queued
        ASSERT_GT (logCount ("Signaling: answer received for listener late"), before);
        if (viaReset)
            client->reset();
        else
            client->stopPolling();
        tvtest::pumpMessages (300);
        EXPECT_TRUE (rec.newListeners.empty());
        EXPECT_TRUE (rec.answers.empty());
        client->waitForPendingJob (30000);
    }
}

TEST_F (SignalingTest, ANewPollAfterAStopDeliversAgain)
{
    Recorder rec;
    auto client = makeClient (&rec);
    m.addListener ("again", "L");
    client->pollForListeners ("again");
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return rec.newListeners.size() == 1; }, 30000));
    client->stopPolling();
    client->waitForPendingJob (30000);

    // Per-run state is gone: the same listener is new to the next run.
    client->pollForListeners ("again");
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return rec.newListeners.size() == 2; }, 30000));
    client->reset();
    client->waitForPendingJob (30000);
}

// A new offer for a listener whose answer was delivered (its connection is gone: the stream was
// restarted) makes the poll look for the answer to it: the old answer is not delivered again, the
// new one is, and only once.
TEST_F (SignalingTest, AfterANewOfferTheNewAnswerIsDeliveredAndTheOldOneNeverTwice)
{
    Recorder rec;
    auto client = makeClient (&rec);
    client->getPollIntervalMs = [] { return 1000; };
    m.addListener ("reoffer", "L");
    m.postAnswer ("reoffer", "L", "v=0 old", std::vector<std::string> { "candidate:1 1 udp 1 127.0.0.1 9 typ host" });
    client->pollForListeners ("reoffer");
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return rec.answers.size() == 1; }, 30000));
    EXPECT_EQ (rec.answers[0].sdp, "v=0 old");

    client->uploadListenerOffer ("reoffer", "L", "v=0 new offer", {}, 0);
    ASSERT_TRUE (pumpUntil ([&] { return m.readOffer ("reoffer", "L").has_value(); }, 30000));
    const auto fetchesBefore = m.requestsTo ("GET", "/session/reoffer/listener/L/answer").size();
    // The listener has not answered the new offer yet: the old answer is asked for, not delivered.
    ASSERT_TRUE (pumpUntil ([&] { return m.requestsTo ("GET", "/session/reoffer/listener/L/answer").size() >= fetchesBefore + 2; },
                            30000));
    EXPECT_EQ (rec.answers.size(), 1u);

    m.postAnswer ("reoffer", "L", "v=0 new", std::vector<std::string> { "candidate:1 1 udp 1 127.0.0.1 9 typ host" });
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return rec.answers.size() == 2; }, 30000));
    EXPECT_EQ (rec.answers[1].sdp, "v=0 new");
    tvtest::pumpMessages (2500);
    EXPECT_EQ (rec.answers.size(), 2u);
    client->reset();
    client->waitForPendingJob (30000);
}

namespace
{
// Holds the worker inside a log line: the worker writes "runJob executing job 3" after it has taken
// the poll job and before the run starts, so the test can land a reset exactly there.
class GateLogger : public juce::Logger
{
public:
    explicit GateLogger (juce::String lineToHold) : held (std::move (lineToHold))
    {
        previous = juce::Logger::getCurrentLogger();
        juce::Logger::setCurrentLogger (this);
    }
    ~GateLogger() override
    {
        release();
        juce::Logger::setCurrentLogger (previous);
    }

    bool waitUntilHeld (int timeoutMs)
    {
        std::unique_lock<std::mutex> lock (mutex);
        return condition.wait_for (lock, milliseconds (timeoutMs), [this] { return holding; });
    }

    void release()
    {
        std::lock_guard<std::mutex> lock (mutex);
        open = true;
        condition.notify_all();
    }

private:
    void logMessage (const juce::String& message) override
    {
        // Lines are not passed on: this test reads none, and the fixture's capture is back once the
        // gate is gone.
        if (! message.contains (held))
            return;
        std::unique_lock<std::mutex> lock (mutex);
        if (open)
            return;
        holding = true;
        condition.notify_all();
        condition.wait (lock, [this] { return open; });
    }

    juce::String held;
    juce::Logger* previous = nullptr;
    std::mutex mutex;
    std::condition_variable condition;
    bool holding = false;
    bool open = false;
};
} // namespace

TEST_F (SignalingTest, AResetBetweenTakingThePollAndRunningItEndsThatRunAtOnce)
{
    // The gate goes in before the client's worker exists and out after it has ended: the logger is
    // never swapped while another thread may write to it.
    GateLogger gate ("runJob executing job 3 (pollForAnswer)");
    Recorder rec;
    auto client = makeClient (&rec);
    m.addListener ("old-session", "ghost");
    m.addListener ("new-session", "guest");

    client->pollForListeners ("old-session");
    ASSERT_TRUE (gate.waitUntilHeld (30000));
    // The worker has the old poll job in hand; the session ends and the next one begins.
    client->reset();
    client->startWithStudioId ("new-session");
    client->pollForListeners ("new-session");
    gate.release();

    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return ! rec.newListeners.empty(); }, 30000))
        << "the new session's poll runs";
    tvtest::pumpMessages (1500);
    EXPECT_TRUE (m.requestsTo ("GET", "/session/old-session").empty()) << "the old session is never polled";
    EXPECT_EQ (rec.newListeners, std::vector<std::string> { "guest" });
    EXPECT_TRUE (pumpUntil ([&] { return m.requestsTo ("GET", "/session/new-session").size() >= 2u; }, 30000))
        << m.requestsTo ("GET", "/session/new-session").size();
    client.reset();
}
