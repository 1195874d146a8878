// The processor driving its signaling client against the mock service: the requests of a start and
// a stop in their order, the session events, the poll pacing, and the read-outs through the client.

#include "SignalingTestSupport.h"
#include "ThreadsNamed.h"

#include "core/PluginProcessor.h"

#include <iostream>
#include <thread>

using namespace sigtest;

namespace
{
struct StateRecorder : TorvelveyAudioProcessor::Listener
{
    std::vector<WebRTCState> states;
    std::vector<std::string> links;
    void streamingStateChanged (WebRTCState s) override { states.push_back (s); }
    void listenUrlChanged (const juce::String& url) override { links.push_back (ss (url)); }
};

int64_t steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
}

class ProcessorSignaling : public SignalingTest
{
protected:
    void SetUp() override
    {
        SignalingTest::SetUp();
        processor = std::make_unique<TorvelveyAudioProcessor>();
        processor->addStreamingListener (&recorder);
        sid = ss (processor->studioId);
        ASSERT_FALSE (sid.empty());
    }

    void TearDown() override
    {
        if (processor != nullptr)
            processor->removeStreamingListener (&recorder);
        processor.reset();
        SignalingTest::TearDown();
    }

    std::string sessionPath() const { return "/session/" + tvtest::percentEncodeSegment (sid); }

    bool sessionNamed() const { return processor->signalingClient->getSessionId().isNotEmpty(); }

    // Start returns at once; the session is named on the message thread once the session thread has
    // opened it at the service.
    void startAndWait()
    {
        processor->startStreaming();
        ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return sessionNamed(); }, 30000));
    }

    static constexpr int64_t kTwoHoursMs = 7200000;

    // A started session, in standby for two hours and a second, its poll stopped so that only the
    // test asks for the next interval. (The steady clock must have run for longer than that.)
    void startAndStandByForTwoHours()
    {
        startAndWait();
        waitForCount ("GET", sessionPath(), 2, 30000);
        processor->signalingClient->stopPolling();
        processor->signalingClient->waitForPendingJob (30000);
        processor->inStandby = true;
        processor->standbySinceMs = steadyMs() - kTwoHoursMs - 1000;
    }

    // The signaling client's requests: the WebRTC manager's TURN fetch runs on a thread of its own and
    // may land anywhere in the log.
    std::vector<tvtest::RecordedRequest> signalingRequests() const
    {
        std::vector<tvtest::RecordedRequest> out;
        for (auto& r : m.requests())
            if (r.path() != "/turn-credentials" && r.path() != "/version") // the manager's and the update check's
                out.push_back (r);
        return out;
    }

    std::unique_ptr<TorvelveyAudioProcessor> processor;
    StateRecorder recorder;
    std::string sid;
};
} // namespace

//==============================================================================
TEST_F (ProcessorSignaling, StartSendsTokenUpdateAndTwoListRequestsThenPacesThePollAndStopDeletesTheSession)
{
    processor->startStreaming();

    // Start returns before anything went out; the session is named once the session thread has it,
    // and the link reaches listeners through the queue after that.
    EXPECT_EQ (processor->getConnectionState(), WebRTCState::WaitingForListeners);
    EXPECT_EQ (processor->signalingClient->getSessionId(), "");
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return sessionNamed(); }, 30000));
    EXPECT_EQ (ss (processor->signalingClient->getSessionId()), sid);
    EXPECT_EQ (ss (processor->getListenUrl()), m.baseUrl() + "/listen/" + sid);
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return ! recorder.links.empty(); }, 30000));
    EXPECT_EQ (recorder.links.back(), m.baseUrl() + "/listen/" + sid);

    const auto gets = waitForCount ("GET", sessionPath(), 3, 30000);
    ASSERT_GE (gets.size(), 3u);
    const auto log = signalingRequests();
    ASSERT_GE (log.size(), 5u);
    EXPECT_EQ (log[0].method + " " + log[0].target, "POST /session/control-token");
    EXPECT_EQ (log[1].method + " " + log[1].target, "POST /session/update");
    EXPECT_EQ (log[2].method + " " + log[2].target, "GET " + sessionPath());
    EXPECT_EQ (log[3].method + " " + log[3].target, "GET " + sessionPath());

    const auto token = m.session (sid)->token;
    EXPECT_EQ (log[1].header ("X-Session-Token").value_or (""), token);
    EXPECT_EQ (log[1].json(), tvtest::Json::object().set ("studioId", sid).set ("bufferMs", 0).set ("pluginVersion", "1.0.21")
                                  .set ("daw", ss (juce::String (juce::PluginHostType().getHostDescription()))));

    EXPECT_LT (msBetween (gets[0].time, gets[1].time), 300) << "two list requests back to back";
    EXPECT_GE (msBetween (gets[1].time, gets[2].time), 980) << "then the first minute's 1 s interval";
    EXPECT_LT (msBetween (gets[1].time, gets[2].time), 1300);

    // Stop: quick, deletes the session with the token, and the poll is over.
    const auto stopAt = Clock::now();
    processor->stopStreaming (3, true);
    EXPECT_LT (msBetween (stopAt, Clock::now()), 400);
    EXPECT_EQ (processor->getConnectionState(), WebRTCState::Disconnected);
    EXPECT_EQ (processor->getListenUrl(), "");
    EXPECT_EQ (processor->signalingClient->getSessionId(), "");
    EXPECT_EQ (recorder.links.back(), "");

    const auto del = m.waitForRequest ("DELETE", sessionPath(), milliseconds (30000));
    ASSERT_TRUE (del);
    EXPECT_EQ (del->header ("X-Session-Token").value_or (""), token);
    EXPECT_FALSE (m.session (sid)) << "the mock accepted the token and removed the session";

    const auto getsAtStop = m.requestsTo ("GET", sessionPath()).size();
    std::this_thread::sleep_for (milliseconds (1300));
    EXPECT_EQ (m.requestsTo ("GET", sessionPath()).size(), getsAtStop);
    EXPECT_GE (logCount ("httpDeleteSync " + js (m.baseUrl()) + js (sessionPath()) + " status=200"), 1);
}

TEST_F (ProcessorSignaling, RestartWhileStreamingKeepsTheSessionAtTheServiceAndDestroyDeletesIt)
{
    startAndWait();
    waitForCount ("GET", sessionPath(), 2, 30000);

    m.clearRequests();
    startAndWait();
    EXPECT_EQ (TorvelveyAudioProcessor::sActiveStreamingInstance.load(), processor.get());
    EXPECT_EQ (processor->getConnectionState(), WebRTCState::WaitingForListeners);
    waitForCount ("GET", sessionPath(), 2, 30000);
    std::this_thread::sleep_for (milliseconds (300));
    EXPECT_TRUE (m.requestsTo ("DELETE", sessionPath()).empty()) << "the restarted session reuses the id";
    EXPECT_TRUE (m.session (sid));

    // Destroying the processor deletes the session before the destructor returns.
    processor->removeStreamingListener (&recorder);
    processor.reset();
    EXPECT_EQ (m.requestsTo ("DELETE", sessionPath()).size(), 1u);
    EXPECT_EQ (TorvelveyAudioProcessor::sActiveStreamingInstance.load(), nullptr);
}

TEST_F (ProcessorSignaling, StartRightAfterStopWaitsForTheStillSendingDeleteAndKeepsTheNewSession)
{
    startAndWait();
    waitForCount ("GET", sessionPath(), 2, 30000);

    // The service holds the teardown's DELETE 300 ms; Start comes 50 ms after it went out.
    m.script ({ "DELETE", sessionPath(), 0, {}, 300 });
    m.clearRequests();
    processor->stopStreaming (3, true);
    const auto del = m.waitForRequest ("DELETE", sessionPath(), milliseconds (30000));
    ASSERT_TRUE (del);
    std::this_thread::sleep_for (milliseconds (50));
    startAndWait();

    waitForCount ("GET", sessionPath(), 2, 30000);
    std::this_thread::sleep_for (milliseconds (400));
    EXPECT_TRUE (m.session (sid)) << "the old session's DELETE must not remove the new session";
    const auto token = m.requestsTo ("POST", "/session/control-token");
    ASSERT_EQ (token.size(), 1u);
    EXPECT_GE (msBetween (del->time, token[0].time), 280) << "the token request waited for the DELETE's reply";
    EXPECT_EQ (m.requestsTo ("DELETE", sessionPath()).size(), 1u);
    EXPECT_EQ (processor->getConnectionState(), WebRTCState::WaitingForListeners);
}

TEST_F (ProcessorSignaling, StartAndStopReturnAtOnceWhateverTheServiceHolds)
{
    // Each row holds one request of the session road 3 s at the service and times the click that
    // used to wait for it on the message thread.
    struct Row
    {
        const char* name;
        tvtest::ScriptedReply held;
        bool clickIsStart;
        bool streamingBefore;  // a session is open when the held request goes out
        bool stopFirst;        // a Stop (whose DELETE is the held request) comes right before the click
    };
    const Row rows[] {
        { "Start while the token request is held", { "POST", "/session/control-token", 0, {}, 3000 }, true, false, false },
        { "Stop while the poll's list request is held", { "GET", sessionPath(), 0, {}, 3000, false, -1 }, false, true, false },
        // Answered before the stop's 3 s time-out gives it up.
        { "Start right after a Stop whose DELETE is held", { "DELETE", sessionPath(), 0, {}, 2500 }, true, true, true },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        if (row.streamingBefore)
        {
            startAndWait();
            waitForCount ("GET", sessionPath(), 2, 30000);
        }
        m.clearRequests();
        m.script (row.held);
        if (! row.clickIsStart)
        {
            ASSERT_TRUE (m.waitForRequest (row.held.method, row.held.path, milliseconds (30000)));
        }
        if (row.stopFirst)
        {
            processor->stopStreaming (3, true);
            ASSERT_TRUE (m.waitForRequest (row.held.method, row.held.path, milliseconds (30000)));
        }

        const auto clickedAt = Clock::now();
        if (row.clickIsStart)
            processor->startStreaming();
        else
            processor->stopStreaming (3, true);
        EXPECT_LT (msBetween (clickedAt, Clock::now()), 700) << "the click waited for the service";

        // The click still takes effect once the service answers.
        if (row.clickIsStart)
        {
            EXPECT_EQ (processor->getConnectionState(), WebRTCState::WaitingForListeners);
            ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return sessionNamed(); }, 30000));
            EXPECT_TRUE (m.session (sid));
        }
        processor->stopStreaming (3, true);
        ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return ! m.session (sid); }, 30000));
        m.clearScripts();
    }
}

TEST_F (ProcessorSignaling, FastClicksEndInTheStateOfTheLastClickWithNothingLeftBehind)
{
    for (const bool endStreaming : { false, true })
    {
        SCOPED_TRACE (endStreaming ? "last click Start" : "last click Stop");
        const int clicks = endStreaming ? 21 : 20;
        for (int i = 0; i < clicks; ++i)
        {
            if (i % 2 == 0)
                processor->startStreaming();
            else
                processor->stopStreaming (3, true);
            tvtest::pumpMessages (40);
        }

        // Let the session thread work through the clicks.
        tvtest::pumpMessagesUntil ([&]
                                   {
                                       return endStreaming ? sessionNamed() && m.session (sid).has_value()
                                                           : ! m.session (sid) && tvtest::threadsNamed ("TorvelVeyRoad") == 0
                                                                 && tvtest::threadsNamed ("TorvelVeySend") == 0;
                                   },
                                   30000);
        m.clearRequests();
        if (endStreaming)
            waitForCount ("GET", sessionPath(), 2, 30000);
        else
            tvtest::pumpMessages (2500); // nothing may go out any more
        const auto gets = m.requestsTo ("GET", sessionPath()).size();

        if (endStreaming)
        {
            EXPECT_TRUE (sessionNamed());
            EXPECT_EQ (processor->getConnectionState(), WebRTCState::WaitingForListeners);
            EXPECT_TRUE (m.session (sid)) << "the session is open at the service";
            EXPECT_GE (gets, 2u) << "the poll runs";
            processor->stopStreaming (3, true);
            ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return ! m.session (sid); }, 30000));
            tvtest::pumpMessagesUntil ([] { return tvtest::threadsNamed ("TorvelVeySend") == 0; }, 30000);
        }
        else
        {
            EXPECT_FALSE (sessionNamed());
            EXPECT_EQ (processor->getConnectionState(), WebRTCState::Disconnected);
            EXPECT_FALSE (m.session (sid)) << "the session is gone from the service";
            EXPECT_EQ (gets, 0u) << "no poll left behind";
            EXPECT_TRUE (signalingRequests().empty()) << "nothing at all goes out";
            EXPECT_EQ (tvtest::threadsNamed ("TorvelVeyRoad"), 0) << "the session thread ends with its work";
        }
        EXPECT_EQ (tvtest::threadsNamed ("TorvelVeySend"), 0);
    }
}

TEST_F (ProcessorSignaling, ADeleteTheServiceCarriesOutAfterItsTimeOutDoesNotEndTheNextSession)
{
    startAndWait();
    waitForCount ("GET", sessionPath(), 2, 30000);

    // The service holds the DELETE 4 s, so the stop's 3 s time-out gives it up before the service
    // carries it out; Start comes at once.
    m.script ({ "DELETE", sessionPath(), 0, {}, 4000 });
    processor->stopStreaming (3, true);
    ASSERT_TRUE (m.waitForRequest ("DELETE", sessionPath(), milliseconds (30000)));
    startAndWait();

    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return logCount ("opened it again") > 0; }, 30000));
    tvtest::pumpMessagesUntil ([&] { return m.session (sid) && m.session (sid)->updateCount >= 1; }, 30000);
    tvtest::pumpMessages (1500); // and nothing is done twice
    EXPECT_TRUE (m.session (sid)) << "the session is open at the service again";
    EXPECT_EQ (logCount ("Session: the service had removed session " + js (sid)), 1);
    EXPECT_EQ (m.session (sid)->updateCount, 1) << "the buffer setting went to the new session";
    EXPECT_EQ (processor->getConnectionState(), WebRTCState::WaitingForListeners);

    // The road stops asking once it has seen the DELETE land.
    const auto tokens = m.requestsTo ("POST", "/session/control-token").size();
    tvtest::pumpMessages (2500);
    EXPECT_EQ (m.requestsTo ("POST", "/session/control-token").size(), tokens);
    processor->stopStreaming (3, true);
}

TEST_F (ProcessorSignaling, TheSessionDeleteNeverTakesTheTokenThroughARedirect)
{
    // In this order: the client keeps a token once it has one.
    struct Row
    {
        const char* name;
        bool withToken;
    };
    const Row rows[] { { "no token: the redirect is followed", false }, { "token: never followed", true } };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        m.clearRequests();
        if (! row.withToken)
            m.script ({ "POST", "/session/control-token", 200, "{}" }); // accepted, but no token came
        tvtest::ScriptedReply moved { "DELETE", sessionPath(), 307, "" };
        moved.headers = { { "Location", m.baseUrl() + "/moved" + sessionPath() } };
        m.script (moved);

        startAndWait();
        waitForCount ("GET", sessionPath(), 2, 30000);
        EXPECT_EQ (processor->signalingClient->getSessionControlHeader().isNotEmpty(), row.withToken);
        processor->stopStreaming (3, true);
        ASSERT_TRUE (m.waitForRequest ("DELETE", sessionPath(), milliseconds (30000)));
        if (row.withToken)
        {
            std::this_thread::sleep_for (milliseconds (500)); // the redirect must not be followed
            pumpUntil ([&] { return logCount ("httpDeleteSync " + js (m.baseUrl() + sessionPath()) + " status=307") > 0; }, 30000);
        }
        else
            m.waitForRequest ("DELETE", "/moved" + sessionPath(), milliseconds (30000));

        const auto followed = m.requestsTo ("DELETE", "/moved" + sessionPath());
        if (row.withToken)
        {
            EXPECT_TRUE (followed.empty());
            EXPECT_GE (logCount ("httpDeleteSync " + js (m.baseUrl() + sessionPath()) + " status=307"), 1);
        }
        else
        {
            ASSERT_EQ (followed.size(), 1u);
            EXPECT_FALSE (followed[0].hasHeader ("X-Session-Token"));
        }
    }
}

TEST_F (ProcessorSignaling, StopsWithoutASessionSendNothing)
{
    // Never started: nothing is sent, the stopped state and the empty link are still announced.
    processor->stopStreaming (3, true);
    EXPECT_EQ (recorder.states, std::vector<WebRTCState> { WebRTCState::Disconnected });
    EXPECT_EQ (recorder.links, std::vector<std::string> { "" });

    // Two stops in a row: the second has no session left to delete.
    startAndWait();
    waitForCount ("GET", sessionPath(), 2, 30000);
    processor->stopStreaming (3, true);
    processor->stopStreaming (3, true);
    ASSERT_TRUE (m.waitForRequest ("DELETE", sessionPath(), milliseconds (30000)));
    std::this_thread::sleep_for (milliseconds (300));
    EXPECT_EQ (m.requestsTo ("DELETE", sessionPath()).size(), 1u);
    processor->removeStreamingListener (&recorder);
    processor.reset();
    EXPECT_EQ (m.requestsTo ("DELETE", sessionPath()).size(), 1u);
    EXPECT_EQ (signalingRequests().size(), m.requestsTo ("GET", sessionPath()).size() + 3) << "token, update, the GETs, one DELETE";
}

//==============================================================================
TEST_F (ProcessorSignaling, SessionInUseStopsStreamingInError)
{
    m.script ({ "GET", sessionPath(), 403, R"({"error":"session_in_use"})" });
    processor->startStreaming();
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return processor->getConnectionState() == WebRTCState::Error; }, 30000));

    EXPECT_EQ (processor->getLastStreamingErrorMessage(), "Another machine is streaming.");
    EXPECT_EQ (TorvelveyAudioProcessor::sActiveStreamingInstance.load(), nullptr);
    EXPECT_EQ (processor->getListenUrl(), "");
    ASSERT_GE (recorder.states.size(), 2u);
    EXPECT_EQ (recorder.states[recorder.states.size() - 2], WebRTCState::Disconnected);
    EXPECT_EQ (recorder.states.back(), WebRTCState::Error);
    EXPECT_TRUE (m.waitForRequest ("DELETE", sessionPath(), milliseconds (30000)));
}

TEST_F (ProcessorSignaling, RecoverableErrorsSetTheTextAndANewListenerClearsIt)
{
    // Three failed list requests: "No connection to Torvel", the state stays.
    m.script ({ "GET", sessionPath(), 500, "down", 0, false, 3 });
    processor->startStreaming();
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return processor->getLastStreamingErrorMessage().isNotEmpty(); }, 30000));
    EXPECT_EQ (processor->getLastStreamingErrorMessage(), "No connection to Torvel");
    EXPECT_EQ (processor->getConnectionState(), WebRTCState::WaitingForListeners);
    EXPECT_EQ (recorder.states.back(), WebRTCState::WaitingForListeners) << "announced with the unchanged state";
    EXPECT_TRUE (processor->isSignalingUnreachable());

    // A listener arrives: the text goes.
    m.addListener (sid, "L1");
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return processor->getLastStreamingErrorMessage().isEmpty(); }, 30000));
    EXPECT_FALSE (processor->isSignalingUnreachable());
    EXPECT_EQ (logCount ("PluginProcessor: new listener L1"), 1);

    // The service is briefly unavailable.
    m.script ({ "GET", sessionPath(), 403, R"({"error":"service_temporarily_unavailable"})" });
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return processor->getLastStreamingErrorMessage().isNotEmpty(); }, 30000));
    EXPECT_EQ (processor->getLastStreamingErrorMessage(), js ("Server temporarily unavailable. Retrying\xe2\x80\xa6"));
    EXPECT_EQ (processor->getConnectionState(), WebRTCState::WaitingForListeners);

    // An answer clears it too.
    m.postAnswer (sid, "L1", "v=0 answer", Strings { "candidate:1" });
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return processor->getLastStreamingErrorMessage().isEmpty(); }, 30000));
    EXPECT_EQ (logCount ("PluginProcessor: answer for listener L1"), 1);

    // Any other code: Error without a text, and streaming goes on.
    processor->signalingClient->onSignalingError ("Failed to upload ICE candidate");
    EXPECT_EQ (processor->getConnectionState(), WebRTCState::Error);
    EXPECT_EQ (processor->getLastStreamingErrorMessage(), "");
    EXPECT_EQ (TorvelveyAudioProcessor::sActiveStreamingInstance.load(), processor.get());
    processor->stopStreaming (3, true);
}

//==============================================================================
TEST_F (ProcessorSignaling, PollIntervalFollowsTheStreamingState)
{
    auto interval = [&] { return processor->signalingClient->getPollIntervalMs(); };
    EXPECT_EQ (interval(), 30000) << "not streaming";

    startAndWait();
    waitForCount ("GET", sessionPath(), 2, 30000);
    // Hold the poll so that only this test asks for intervals.
    processor->signalingClient->stopPolling();
    processor->signalingClient->waitForPendingJob (30000);

    EXPECT_EQ (interval(), 1000) << "first minute";
    processor->streamingStartedMs = steadyMs() - 61000;
    EXPECT_EQ (interval(), 5000) << "after the first minute";

    processor->signalingClient->registeredListenerCount = 2;
    processor->signalingClient->answeredListenerCount = 1;
    EXPECT_EQ (interval(), 1000) << "a listener waits for its answer";
    processor->signalingClient->answeredListenerCount = 2;

    // Standby times are steady-clock spans: a machine up for less than the span can't show it here
    // (ctest runs these tests again with the clock moved on, see CMakeLists.txt).
    struct Row
    {
        int64_t standbyFor;
        int expected;
    };
    processor->inStandby = true;
    for (const auto& row : std::vector<Row> { { 1000, 5000 }, { 899000, 5000 }, { 901000, 15000 }, { 7100000, 15000 } })
    {
        if (row.standbyFor + 1000 >= steadyMs())
        {
            std::cout << "[   NOTE   ] standby of " << row.standbyFor << " ms is longer than the clock has run\n";
            continue;
        }
        processor->standbySinceMs = steadyMs() - row.standbyFor;
        EXPECT_EQ (interval(), row.expected) << row.standbyFor;
    }
    EXPECT_FALSE (processor->autoClosedNotice.load());
    processor->stopStreaming (3, true);
}

TEST_F (ProcessorSignaling, TwoHoursOfStandbyWithNobodyClosesTheSessionOnce)
{
    if (steadyMs() < kTwoHoursMs + 60000)
        GTEST_SKIP() << "the steady clock has run for less than two hours";

    auto interval = [&] { return processor->signalingClient->getPollIntervalMs(); };
    startAndStandByForTwoHours();

    // Somebody waiting for an answer holds the session open.
    processor->signalingClient->registeredListenerCount = 1;
    EXPECT_EQ (interval(), 1000);
    processor->signalingClient->registeredListenerCount = 0;

    EXPECT_EQ (interval(), 45000);
    EXPECT_EQ (interval(), 45000);
    EXPECT_EQ (logCount (js ("Auto-close: 120 min en standby sin oyentes \xe2\x80\x94 cerrando la sesi\xc3\xb3n")), 1);
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return processor->autoClosedNotice.load(); }, 2000));
    EXPECT_EQ (processor->getConnectionState(), WebRTCState::Disconnected);
    EXPECT_TRUE (m.waitForRequest ("DELETE", sessionPath(), milliseconds (30000)));
    EXPECT_EQ (interval(), 30000);
}

TEST_F (ProcessorSignaling, TwoHoursAutoCloseOfAnEndedSessionLeavesTheNextSessionAlone)
{
    if (steadyMs() < kTwoHoursMs + 60000)
        GTEST_SKIP() << "the steady clock has run for less than two hours";

    startAndStandByForTwoHours();

    // The auto-close is posted; a Stop and a Start come before it is delivered.
    EXPECT_EQ (processor->signalingClient->getPollIntervalMs(), 45000);
    processor->stopStreaming (3, true);
    startAndWait();
    tvtest::pumpMessages (500);

    EXPECT_FALSE (processor->autoClosedNotice.load());
    EXPECT_EQ (processor->getConnectionState(), WebRTCState::WaitingForListeners);
    EXPECT_TRUE (sessionNamed());
    EXPECT_TRUE (m.session (sid));
    processor->stopStreaming (3, true);
}

//==============================================================================
TEST_F (ProcessorSignaling, ReadOutsAndBufferSettingGoThroughTheClient)
{
    m.addListener (sid, "A");
    m.addListener (sid, "B");
    m.postAnswer (sid, "B", "v=0", Strings { "c" });
    m.setListening (sid, "B", false);
    processor->startStreaming();
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return processor->getRegisteredListenerCount() == 2; }, 30000));
    EXPECT_EQ (processor->getAnsweredListenerCount(), 1);
    EXPECT_EQ (processor->getNotListeningCount(), 1);
    EXPECT_EQ (processor->getConnectedListenerCount(), 0);
    EXPECT_FALSE (processor->isSignalingUnreachable());

    m.clearRequests();
    processor->setJitterBufferMs (300);
    const auto update = m.waitForRequest ("POST", "/session/update", milliseconds (30000));
    ASSERT_TRUE (update);
    EXPECT_EQ ((*update->json())["bufferMs"].asInt(), 300);
    EXPECT_EQ ((*update->json())["studioId"].asString(), sid);
    EXPECT_EQ (m.session (sid)->bufferMs.asInt(), 300);
    processor->stopStreaming (3, true);
    ASSERT_TRUE (m.waitForRequest ("DELETE", sessionPath(), milliseconds (30000)));

    // Without a client: zeros, false, and nothing sent. The manager refers to the client, so it goes first.
    processor->webrtcManager.reset();
    processor->signalingClient.reset();
    m.clearRequests();
    EXPECT_EQ (processor->getRegisteredListenerCount(), 0);
    EXPECT_EQ (processor->getAnsweredListenerCount(), 0);
    EXPECT_EQ (processor->getNotListeningCount(), 0);
    EXPECT_FALSE (processor->isSignalingUnreachable());
    processor->setJitterBufferMs (100);
    std::this_thread::sleep_for (milliseconds (300));
    for (const auto& r : m.requests())
        ADD_FAILURE() << r.method << " " << r.target;
}
