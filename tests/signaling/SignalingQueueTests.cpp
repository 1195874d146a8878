// The signaling client's worker: queue rules, waiting for it to go idle, reset and destruction while
// requests are in flight, and the session naming.

#include "SignalingTestSupport.h"

#include <future>
#include <thread>

using namespace sigtest;
using tvtest::ScriptedReply;

namespace
{
// Holds the worker inside a task until released, so that the test can line jobs up behind it.
class WorkerGate
{
public:
    // Queues a task that reports it has started and then blocks on the release future for up to 20
    // s. The constructor waits up to 5 s for that start, so every call the test makes afterwards
    // queues behind a worker known to be busy.
    explicit WorkerGate (SignalingClient& client)
    {
        // The promise sits behind a shared_ptr because std::promise can't be copied, and this
        // keeps the lambda copyable while the constructor keeps the matching future.
        auto startedPromise = std::make_shared<std::promise<void>>();
        started = startedPromise->get_future();
        // share() gives the lambda a copyable shared_future, while the promise that releases it
        // stays a member of the gate.
        auto releaseFuture = release.get_future().share();
        client.runOnSignalingThread ([startedPromise, releaseFuture]
                                     {
                                         startedPromise->set_value();
                                         // The 20 s bound means the worker gets free by itself
                                         // even if the gate is never opened.
                                         releaseFuture.wait_for (std::chrono::seconds (20));
                                     });
        // If the worker hasn't taken the task within 5 s, the gate cannot hold anything, and the
        // queue order the test checks would mean nothing.
        EXPECT_EQ (started.wait_for (std::chrono::seconds (5)), std::future_status::ready);
    }

    // Releases the worker when the gate leaves scope, which is how the tests' inner blocks let the
    // queued jobs run.
    ~WorkerGate() { open(); }

    // A second set_value on the same promise throws std::future_error, so the flag makes open()
    // and the destructor callable in any order.
    void open()
    {
        if (! opened)
            release.set_value();
        opened = true;
    }

private:
    // Ready once the gated task is running on the worker.
    std::future<void> started;
    // Fulfilled by open() to let the gated task finish.
    std::promise<void> release;
    // Set once release has been fulfilled, so it is never fulfilled twice.
    bool opened = false;
};

// Turns each recorded request into "METHOD target", for example "DELETE /session/q/listener/A", so
// a whole log can be compared with one vector.
std::vector<std::string> targetsOf (const std::vector<tvtest::RecordedRequest>& log)
{
    std::vector<std::string> out;
    for (const auto& r : log)
        out.push_back (r.method + " " + r.target);
    return out;
}
} // namespace

//==============================================================================
TEST_F (SignalingTest, NewIceCandidateReplacesQueuedOnesAndOtherJobsKeepTheirOrder)
{
    // All six calls below are queued while the gate holds the worker, so the order the worker sees
    // is exactly the call order.
    auto client = makeClient();
    {
        WorkerGate gate (*client);
        client->deleteListener ("q", "A");
        client->uploadIceCandidate ("q", "c1");
        client->pauseSession ("q");
        client->uploadIceCandidate ("q", "c2");
        client->deleteListener ("q", "B");
        client->uploadIceCandidate ("q", "c3");
    }
    // Waits for the queue to drain after the gate opened at the end of the block above.
    client->waitForPendingJob (30000);

    const auto log = m.requests();
    // Of the three ICE uploads only one request goes out, last in the order. The delete, pause,
    // delete sequence keeps its relative order.
    EXPECT_EQ (targetsOf (log), (std::vector<std::string> { "DELETE /session/q/listener/A", "POST /session/q/pause",
                                                            "DELETE /session/q/listener/B", "POST /session/q/ice" }));
    // Checked before log[3] is indexed below.
    ASSERT_EQ (log.size(), 4u);
    // The candidate sent is c3, the newest, so c1 and c2 were replaced rather than sent.
    EXPECT_EQ ((*log[3].json())["candidate"].asString(), "c3");
}

TEST_F (SignalingTest, OffersAndSessionUpdatesNeverReplaceEachOther)
{
    // Unlike ICE candidates, two offers to the same listener and two buffer updates must each
    // reach the service in call order, with their own payloads.
    auto client = makeClient();
    {
        WorkerGate gate (*client);
        client->uploadListenerOffer ("q", "L", "first", { "c1" }, 100);
        client->updateSessionBuffer ("q", 100, {}, {});
        client->uploadListenerOffer ("q", "L", "second", {}, 200);
        client->updateSessionBuffer ("q", 200, {}, {});
    }
    client->waitForPendingJob (30000);

    const auto log = m.requests();
    ASSERT_EQ (targetsOf (log), (std::vector<std::string> { "POST /session/q/listener/L/offer", "POST /session/update",
                                                             "POST /session/q/listener/L/offer", "POST /session/update" }));
    EXPECT_EQ ((*log[0].json())["offer"].asString(), "first");
    EXPECT_EQ ((*log[1].json())["bufferMs"].asInt(), 100);
    EXPECT_EQ ((*log[2].json())["offer"].asString(), "second");
    EXPECT_EQ ((*log[3].json())["bufferMs"].asInt(), 200);
}

TEST_F (SignalingTest, QueuedPollOvertakesOtherJobsWhichThenRunInsideIt)
{
    auto client = makeClient();
    // A 30 s interval keeps any further list cycle out of the test's span, so only the first two
    // GETs are ever seen.
    client->getPollIntervalMs = [] { return 30000; };
    {
        WorkerGate gate (*client);
        client->deleteListener ("q", "A");
        client->pauseSession ("q");
        client->pollForListeners ("q");
    }
    // Two list GETs show the poll is running and has settled into its wait.
    waitForCount ("GET", "/session/q", 2, 30000);

    // The poll is taken first; it runs the older jobs itself, in order, before its first request.
    juce::StringArray jobs;
    // Collects the "runJob executing job" log lines in order, keeping the text after "job ".
    for (const auto& line : logLines())
        if (line.contains ("runJob executing job"))
            jobs.add (line.fromFirstOccurrenceOf ("job ", false, false));
    // The gate's task runs first, then the poll, then the delete and pause that were queued before
    // it. This shows the poll was taken ahead of older jobs.
    EXPECT_EQ (jobs.joinIntoString (","), "6 (runOnSignalingThread),3 (pollForAnswer),8 (deleteListener),9 (pauseSession)");
    // The delete and pause requests come before any GET, so the poll ran them before its first
    // list request.
    EXPECT_EQ (targetsOf (m.requests()), (std::vector<std::string> { "DELETE /session/q/listener/A", "POST /session/q/pause",
                                                                     "GET /session/q", "GET /session/q" }));

    // While the poll waits, a job queued now reaches the service within about 100 ms.
    std::this_thread::sleep_for (milliseconds (300));
    // Measured from the moment of queuing, to show a job queued during the poll's 30 s wait is not
    // held back until the wait ends.
    const auto queuedAt = Clock::now();
    client->deleteListener ("q", "late");
    const auto del = m.waitForRequest ("DELETE", "/session/q/listener/late", milliseconds (30000));
    ASSERT_TRUE (del);
    // The 200 ms bound leaves slack over the roughly 100 ms pick-up the comment above describes.
    EXPECT_LT (msBetween (queuedAt, del->time), 200);
    // The late job ran inside the wait without starting a new list cycle.
    EXPECT_EQ (m.requestsTo ("GET", "/session/q").size(), 2u) << "the poll went on waiting";

    const auto stopAt = Clock::now();
    client->stopPolling();
    client->waitForPendingJob (30000);
    // stopPolling has to wake the 30 s wait: returning within 250 ms means the wait was cut short,
    // not waited out.
    EXPECT_LT (msBetween (stopAt, Clock::now()), 250);
    EXPECT_EQ (logCount ("Signaling: doPollForListeners exited"), 1);
}

TEST_F (SignalingTest, OnlyTheLastTaskHandedToTheSignalingThreadRuns)
{
    auto client = makeClient();
    std::atomic<int> a { 0 }, b { 0 };
    {
        WorkerGate gate (*client);
        client->runOnSignalingThread ([&] { ++a; });
        client->runOnSignalingThread ([&] { ++b; });
        client->runOnSignalingThread ({}); // an empty task queues nothing
    }
    // The shorter time-out is enough here because nothing slow is queued once the gate opens.
    client->waitForPendingJob (2000);
    // a was queued but replaced by b before the worker reached it, so a's lambda never ran.
    EXPECT_EQ (a.load(), 0);
    EXPECT_EQ (b.load(), 1);
    EXPECT_EQ (logCount ("Signaling: runJob executing job 6 (runOnSignalingThread)"), 3);
}

//==============================================================================
TEST_F (SignalingTest, WaitForPendingJobTimings)
{
    // One timing case for waitForPendingJob: its time-out, a setUp that makes the worker busy or
    // idle, and bounds on how long the wait may take.
    struct Row
    {
        const char* name;
        int timeoutMs;
        // Receives a counter for the job's end time and the loop's start time, so a row can record
        // when its job finished, in ms after start.
        std::function<void (SignalingClient&, std::atomic<long long>& jobEndMs, Clock::time_point start)> setUp;
        int minMs, maxMs;   // the wait, from the call
        // When true, the bound is taken against the recorded job end rather than the call, because
        // the job's own length varies.
        bool sinceJobEnd;   // measure from the job's end instead
    };

    // Expected outcomes per row: idle returns within 20 ms. A zero time-out returns within 5 ms
    // without waiting for the 500 ms job. A 300 ms job is waited for and the call returns within
    // 30 ms of its end. A poll that never ends holds the wait for the whole 1000 ms time-out.
    const std::vector<Row> rows {
        { "idle", 1000, [] (SignalingClient&, auto&, auto) {}, 0, 20, false },
        { "zero time-out with a busy worker", 0,
          [] (SignalingClient& c, auto&, auto) { c.runOnSignalingThread ([] { std::this_thread::sleep_for (milliseconds (500)); }); },
          0, 5, false },
        { "job ending after 300 ms", 1000,
          [] (SignalingClient& c, std::atomic<long long>& end, Clock::time_point start)
          {
              // Stores the job's end as ms after the loop's start. The row checks this value after
              // waitForPendingJob returns.
              c.runOnSignalingThread ([&end, start]
                                      {
                                          std::this_thread::sleep_for (milliseconds (300));
                                          end = msBetween (start, Clock::now());
                                      });
          },
          0, 30, true },
        { "poll that does not end", 1000,
          [this] (SignalingClient& c, auto&, auto)
          {
              c.getPollIntervalMs = [] { return 30000; };
              c.pollForListeners ("w");
              // Waiting for two list GETs puts the poll in its 30 s wait before waitForPendingJob
              // is called, so the wait meets a running poll.
              waitForCount ("GET", "/session/w", 2, 30000);
          },
          980, 1150, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        auto client = makeClient();
        // -1 marks a job that has not ended yet. The check below fails if the wait returned while
        // it was still -1.
        std::atomic<long long> jobEnd { -1 };
        const auto start = Clock::now();
        row.setUp (*client, jobEnd, start);

        const auto callAt = Clock::now();
        client->waitForPendingJob (row.timeoutMs);
        // Taken from the same start as jobEnd. For example, a job ending at 302 ms with a return
        // at 310 ms gives a gap of 8 ms, within the 30 ms bound.
        const auto returnedMs = msBetween (start, Clock::now());

        if (row.sinceJobEnd)
        {
            ASSERT_GE (jobEnd.load(), 0) << "returned before the job ended";
            EXPECT_GE (returnedMs, jobEnd.load());
            EXPECT_LE (returnedMs - jobEnd.load(), row.maxMs);
        }
        else
        {
            const auto waited = msBetween (callAt, Clock::now());
            EXPECT_GE (waited, row.minMs);
            EXPECT_LE (waited, row.maxMs);
        }
        // Ends the poll started by the last row before its client is destroyed. For the other rows
        // nothing is polling.
        client->stopPolling();
    }
}

//==============================================================================
TEST_F (SignalingTest, ResetDuringADelayedJobDropsTheQueueAndLetsTheJobFinish)
{
    auto client = makeClient();
    client->startWithStudioId ("r-1");
    // The pause reply is held back 1500 ms, so the pause job is still running when reset() is
    // called below.
    m.script ({ "POST", "/session/r-1/pause", 0, {}, 1500 });

    client->pauseSession ("r-1");
    client->deleteListener ("r-1", "A");
    client->resumeSession ("r-1");
    // Only once the pause has reached the service does the reset hit a running job, not a queued
    // one.
    ASSERT_TRUE (m.waitForRequest ("POST", "/session/r-1/pause", milliseconds (30000)));

    // The session id and listen URL are cleared at once, even though the pause job is still
    // running.
    client->reset();
    EXPECT_EQ (client->getSessionId(), "");
    EXPECT_EQ (client->getListenUrl(), "");

    const auto start = Clock::now();
    client->waitForPendingJob (30000);
    // The pause was held 1500 ms, so a wait of at least 1000 ms after the reset shows the running
    // job was allowed to finish, not cut off.
    EXPECT_GE (msBetween (start, Clock::now()), 1000) << "the running job was waited for";
    EXPECT_EQ (logCount ("Signaling: pauseSession status="), 1);

    // The 200 ms pause gives any leftover queued job time to send. Only the pause shows up, so the
    // delete and resume queued behind it were dropped by the reset.
    std::this_thread::sleep_for (milliseconds (200));
    EXPECT_EQ (targetsOf (m.requests()), std::vector<std::string> { "POST /session/r-1/pause" });
}

TEST_F (SignalingTest, NothingIsCalledBackAfterTheClientIsDestroyed)
{
    // Collects what the client reports through its callbacks, so the test can check that nothing
    // arrives after destruction.
    Recorder rec;

    // An error posted just before destruction: still in the message queue when the client goes.
    {
        auto client = makeClient (&rec);
        m.script ({ "POST", "/session/d-1/listener/L/offer", 403, R"({"error":"session_in_use"})" });
        client->uploadListenerOffer ("d-1", "L", "v=0", {}, 0);
        // The 403 has been handled and its error posted, but nothing has been pumped yet, so the
        // report is still waiting in the message queue when the client is destroyed at the end of
        // this block.
        client->waitForPendingJob (30000);
        ASSERT_EQ (logCount ("Signaling: uploadListenerOffer status=403"), 1);
    }
    // Delivers whatever was posted. The destroyed client's error must not reach the recorder.
    tvtest::pumpMessages (100);
    EXPECT_TRUE (rec.errors.empty());

    // Destroyed during a 4 s request whose reply would be reported, and during a poll that would
    // announce a listener: the transfers in flight are aborted, so a host unloading the plug-in is
    // not held for their time-outs, and nothing arrives afterwards.
    m.script ({ "POST", "/session/d-2/listener/L/offer", 403, R"({"error":"session_in_use"})", 4000 });
    m.addListener ("d-3", "new-one");
    // Both replies are held 4000 ms, so both clients are destroyed mid-transfer.
    m.script ({ "GET", "/session/d-3", 0, {}, 4000 });
    {
        auto offerClient = makeClient (&rec);
        auto pollClient = makeClient (&rec);
        offerClient->uploadListenerOffer ("d-2", "L", "v=0", {}, 0);
        pollClient->pollForListeners ("d-3");
        // Both requests must be in flight before destruction, or the timing below would measure
        // nothing.
        ASSERT_TRUE (m.waitForRequest ("POST", "/session/d-2/listener/L/offer", milliseconds (30000)));
        ASSERT_TRUE (m.waitForRequest ("GET", "/session/d-3", milliseconds (30000)));

        const auto start = Clock::now();
        offerClient.reset();
        pollClient.reset();
        const auto took = msBetween (start, Clock::now());
        EXPECT_LT (took, 2500) << "each transfer ends at its next progress callback (about a second at most)";
    }
    tvtest::pumpMessages (300);
    EXPECT_TRUE (rec.errors.empty());
    EXPECT_TRUE (rec.newListeners.empty());
    // The poll loop logged its exit once, so it stopped rather than being abandoned.
    EXPECT_EQ (logCount ("Signaling: doPollForListeners exited"), 1);
}

TEST_F (SignalingTest, AnErrorOfAJobFromBeforeAResetNeverReachesTheNextSession)
{
    Recorder rec;
    auto client = makeClient (&rec);

    // Row 1: the refusal arrives while the job still runs after the reset. Row 2: it was posted just
    // before the reset and is still in the message queue. Neither may stop the session that follows.
    for (const int delayMs : { 600, 0 })
    {
        SCOPED_TRACE (delayMs);
        rec.errors.clear();
        // The same 403 is scripted each round, held back by delayMs.
        m.script ({ "POST", "/session/old/listener/L/offer", 403, R"({"error":"session_in_use"})", delayMs });
        client->startWithStudioId ("old");
        client->uploadListenerOffer ("old", "L", "v=0", {}, 0);
        // With a delay, the reset happens while the request is in flight. Without one, waiting for
        // the job means its error has already been posted before the reset.
        if (delayMs > 0)
            ASSERT_TRUE (m.waitForRequest ("POST", "/session/old/listener/L/offer", milliseconds (30000)));
        else
            client->waitForPendingJob (30000);

        client->reset();
        client->startWithStudioId ("new");
        client->waitForPendingJob (30000);
        tvtest::pumpMessages (200);
        // The count adds up across both rounds: 1 after the 600 ms round, and 2 after the 0 ms
        // round.
        EXPECT_EQ (logCount ("Signaling: uploadListenerOffer status=403"), delayMs > 0 ? 1 : 2);
        // Neither round's refusal reached the recorder, so an error from a session ended by reset
        // is dropped whether it arrives later or is already queued.
        EXPECT_TRUE (rec.errors.empty());
    }

    // The same refusal within the session that queued it still arrives.
    m.script ({ "POST", "/session/new/listener/L/offer", 403, R"({"error":"session_in_use"})" });
    client->uploadListenerOffer ("new", "L", "v=0", {}, 0);
    client->waitForPendingJob (30000);
    // Errors arrive through the message queue, so they have to be pumped. A 403 within the current
    // session still reaches the recorder.
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return ! rec.errors.empty(); }, 30000));
    EXPECT_EQ (rec.errors, std::vector<std::string> { "session_in_use" });
}

//==============================================================================
TEST (SignalingClientSession, StartWithStudioIdNamesTheSessionAndReportsTheLinkBeforeReturning)
{
    // Bases with zero, one and three trailing slashes must all give the same listen link, so
    // trailing slashes are trimmed before "/listen/" is appended.
    for (const char* base : { "https://svc.invalid", "https://svc.invalid/", "https://svc.invalid///" })
    {
        SCOPED_TRACE (base);
        // No mock service is involved here. Each check reads state that startWithStudioId, reset,
        // clearSession and restoreSession set before they return.
        SignalingClient client (base);
        int calls = 0;
        juce::String seenId;
        client.onSessionCreated = [&] (const juce::String& link)
        {
            ++calls;
            // Read inside the callback to show the session id is already set when onSessionCreated
            // runs.
            seenId = client.getSessionId();
            EXPECT_EQ (link, "https://svc.invalid/listen/S-1");
        };
        client.startWithStudioId ("S-1");
        // The callback ran exactly once, and before startWithStudioId returned.
        EXPECT_EQ (calls, 1);
        EXPECT_EQ (seenId, "S-1");
        EXPECT_EQ (client.getListenUrl(), "https://svc.invalid/listen/S-1");

        client.reset();
        EXPECT_EQ (client.getSessionId(), "");

        // A null callback must be tolerated. The session is still named and the link stored.
        client.onSessionCreated = nullptr;
        client.startWithStudioId ("S-2");
        EXPECT_EQ (client.getSessionId(), "S-2");
        EXPECT_EQ (client.getListenUrl(), "https://svc.invalid/listen/S-2");

        client.clearSession();
        EXPECT_EQ (client.getListenUrl(), "");
        // restoreSession stores both values exactly as given, with no link built from the id.
        client.restoreSession ("x", "y");
        EXPECT_EQ (client.getSessionId(), "x");
        EXPECT_EQ (client.getListenUrl(), "y");
    }
}

TEST_F (SignalingTest, CreateSessionJobNamesTheSessionFromTheReply)
{
    Recorder rec;
    auto client = makeClient (&rec);
    // A successful create reports the link through the recorder, and the client's id and listen
    // URL come from the reply.
    client->createSession();
    client->waitForPendingJob (30000);
    ASSERT_EQ (rec.sessionsCreated.size(), 1u);
    EXPECT_FALSE (client->getSessionId().isEmpty());
    EXPECT_EQ (ss (client->getListenUrl()), rec.sessionsCreated[0]);

    struct Row
    {
        int status;
        std::string body;
        const char* error;
    };
    // Three failures, each with its own error text: a non-200 status, a body that isn't JSON, and
    // JSON without listenUrl.
    for (const auto& row : std::vector<Row> { { 500, "", "Failed to create session (HTTP 500)" },
                                             { 200, "nope", "Invalid create session response" },
                                             { 200, R"({"sessionId":"x"})", "Missing sessionId or listenUrl" } })
    {
        SCOPED_TRACE (row.error);
        rec.errors.clear();
        m.script ({ "POST", "/session/create", row.status, row.body });
        client->createSession();
        client->waitForPendingJob (30000);
        // The error is posted to the message queue, so it is pumped before it is compared.
        ASSERT_TRUE (tvtest::pumpPostedMessages());
        EXPECT_EQ (rec.errors, std::vector<std::string> { row.error });
    }
    // A 500 with an empty body is logged with "(empty)" in place of the body, once.
    EXPECT_EQ (logCount ("Signaling: createSession failed. Status=500 body=(empty)"), 1);
}
