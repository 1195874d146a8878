// The sessions a processor opens at the service, against the mock service that delays or refuses
// requests: a token request that fails is asked again and no link shows meanwhile; every session
// opened under an id that is no longer wanted (Reset Link, a restored project) is deleted by its own
// id and token; random clicks leave at most the current session; buffer changes go to the session
// that streams; a refused session thread does not lose a DELETE; the unload stays short whatever the
// service holds; and a DELETE the service carries out long after its time-out is still caught.

#include "SignalingTestSupport.h"

#include "CoreTestSupport.h"
#include "RefusedThreadStarts.h"
#include "ThreadsNamed.h"

#include "core/PluginProcessor.h"
#include "core/TestSeams.h"

#include <algorithm>
#include <random>
#include <thread>

using namespace sigtest;

namespace
{
// Sanitizer runtimes slow every thread several times over.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kTimingScale = 4;
#else
constexpr int kTimingScale = 1;
#endif

std::string pathOf (const juce::String& id)
{
    return "/session/" + tvtest::percentEncodeSegment (ss (id));
}

long long msSince (Clock::time_point from)
{
    return std::chrono::duration_cast<milliseconds> (Clock::now() - from).count();
}

// A restored project naming `id`, saved just now while streaming (so the editor's opening restarts).
juce::MemoryBlock movedProject (const juce::String& id, bool streaming = true)
{
    return coretest::makeChunk ({ { "streaming", streaming ? "1" : "0" },
                                  { "stateTimestamp", juce::String (juce::Time::currentTimeMillis()) },
                                  { "studioId", id } });
}

class ProcessorSessionBooks : public SignalingTest
{
protected:
    void SetUp() override
    {
        SignalingTest::SetUp();
        coretest::clearStores();
        processor = std::make_unique<TorvelveyAudioProcessor>();
    }

    void TearDown() override
    {
        processor.reset();
        tv::testing::setUnsentDeleteGraceMs (10000);
        tv::testing::setUnloadDeleteGraceMs (10000);
        SignalingTest::TearDown();
    }

    bool named() const { return processor->signalingClient->getSessionId().isNotEmpty(); }

    void startAndWait()
    {
        processor->startStreaming();
        ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return named(); }, 30000));
    }

    void restore (const juce::MemoryBlock& chunk)
    {
        processor->setStateInformation (chunk.getData(), (int) chunk.getSize());
        processor->applyPendingProjectState(); // what the editor does once it is open
    }

    std::vector<std::string> openAtService() const
    {
        auto ids = m.sessionIds();
        std::sort (ids.begin(), ids.end());
        return ids;
    }

    std::unique_ptr<TorvelveyAudioProcessor> processor;
};
} // namespace

//==============================================================================
// A token request that fails is asked again, with the trouble in the status text and no link, until
// the service opens the session.
TEST_F (ProcessorSessionBooks, AFailedTokenRequestIsAskedAgainAndNoLinkShowsMeanwhile)
{
    struct Row
    {
        const char* name;
        tvtest::ScriptedReply failure;
        const char* text;
    };
    const Row rows[] {
        { "503", { "POST", "/session/control-token", 503, R"({"error":"unavailable"})" }, "Server temporarily unavailable. Retrying\xe2\x80\xa6" },
        { "403 temporarily unavailable", { "POST", "/session/control-token", 403, R"({"error":"service_temporarily_unavailable"})" },
          "Server temporarily unavailable. Retrying\xe2\x80\xa6" },
        { "no reply", { "POST", "/session/control-token", 0, {}, 0, true }, "No connection to Torvel" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto sid = ss (processor->studioId);
        m.clearRequests();
        m.script (row.failure);
        processor->startStreaming();

        ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return processor->getLastStreamingErrorMessage().isNotEmpty(); }, 30000));
        EXPECT_EQ (processor->getLastStreamingErrorMessage(), js (row.text));
        EXPECT_EQ (processor->getConnectionState(), WebRTCState::WaitingForListeners);
        EXPECT_EQ (processor->getListenUrl(), "") << "a link to a session the service has not opened";
        EXPECT_FALSE (named());

        // The second request, about a second later, opens the session; the text goes.
        ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return named(); }, 30000));
        EXPECT_TRUE (m.session (sid));
        EXPECT_EQ (m.requestsTo ("POST", "/session/control-token").size(), 2u);
        EXPECT_EQ (processor->getLastStreamingErrorMessage(), "");
        EXPECT_EQ (ss (processor->getListenUrl()), m.baseUrl() + "/listen/" + sid);
        EXPECT_TRUE (m.waitForRequest ("GET", pathOf (sid), milliseconds (30000)));

        processor->stopStreaming (3, true);
        ASSERT_TRUE (pumpUntil ([&] { return ! m.session (sid); }, 30000));
    }
}

TEST_F (ProcessorSessionBooks, AnotherMachineStreamingEndsTheStartInsteadOfRetrying)
{
    m.script ({ "POST", "/session/control-token", 403, R"({"error":"session_in_use"})" });
    processor->startStreaming();
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return processor->getConnectionState() == WebRTCState::Error; }, 30000));
    EXPECT_EQ (processor->getLastStreamingErrorMessage(), "Another machine is streaming.");
    tvtest::pumpMessages (1500);
    EXPECT_EQ (m.requestsTo ("POST", "/session/control-token").size(), 1u);
    EXPECT_FALSE (named());
}

//==============================================================================
// Reset Link, then Start, while the first start's token request is still under way.
TEST_F (ProcessorSessionBooks, ResetLinkThenStartWhileTheTokenRequestIsInFlightDeletesTheOldSession)
{
    const auto oldId = processor->studioId;
    m.script ({ "POST", "/session/control-token", 0, {}, 1000 });
    processor->startStreaming();
    ASSERT_TRUE (m.waitForRequest ("POST", "/session/control-token", milliseconds (30000)));

    processor->resetStudioId();
    const auto newId = processor->studioId;
    ASSERT_NE (newId, oldId);
    startAndWait();

    ASSERT_TRUE (pumpUntil ([&] { return ! m.session (ss (oldId)); }, 30000)) << "the old session stays open";
    EXPECT_TRUE (m.session (ss (newId)));
    const auto deletes = m.requestsTo ("DELETE", pathOf (oldId));
    ASSERT_EQ (deletes.size(), 1u);
    EXPECT_EQ (processor->signalingClient->getSessionId(), newId);

    processor.reset();
    EXPECT_TRUE (openAtService().empty());
}

// A project with another studio id, saved while streaming, restored while this instance streams.
TEST_F (ProcessorSessionBooks, RestoringAnotherStudioIdWhileStreamingDeletesTheOldSession)
{
    startAndWait();
    const auto oldId = processor->studioId;
    const auto oldToken = m.session (ss (oldId))->token;

    restore (movedProject ("restored-studio"));
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return processor->signalingClient->getSessionId() == "restored-studio"; }, 30000));

    ASSERT_TRUE (pumpUntil ([&] { return ! m.session (ss (oldId)); }, 30000)) << "the old session stays open";
    const auto deletes = m.requestsTo ("DELETE", pathOf (oldId));
    ASSERT_EQ (deletes.size(), 1u);
    EXPECT_EQ (deletes[0].header ("X-Session-Token").value_or (""), oldToken) << "deleted with its own token";
    EXPECT_TRUE (m.session ("restored-studio"));

    processor.reset();
    EXPECT_TRUE (openAtService().empty());
}

// Start, Stop, Reset Link and restores in random order, the service answering the token requests
// late now and then: at the end the service holds at most the current session, and nothing once the
// processor is gone.
TEST_F (ProcessorSessionBooks, RandomClicksAndRestoresLeaveAtMostTheCurrentSession)
{
    std::mt19937 random (20261215);
    for (int round = 0; round < 12; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));
        for (int step = 0; step < 10; ++step)
        {
            if (random() % 3 == 0)
                m.script ({ "POST", "/session/control-token", 0, {}, (int) (random() % 800) });
            switch (random() % 6)
            {
                case 0:
                case 1: processor->startStreaming(); break;
                case 2: processor->stopStreaming (3, true); break;
                case 3: processor->resetStudioId(); break;
                case 4: restore (movedProject ("studio-" + juce::String ((int) (random() % 3)))); break;
                default: restore (movedProject (processor->studioId)); break;
            }
            tvtest::pumpMessages ((int) (random() % 300));
        }

        // At the end: the session thread has done its work, and the service holds at most the
        // current session (the one the processor has named, when it streams).
        const auto current = ss (processor->studioId);
        auto atMostCurrent = [&]
        {
            const auto open = openAtService();
            const bool named = ss (processor->signalingClient->getSessionId()) == current;
            return open.size() <= (named ? 1u : 0u) && (open.empty() || open[0] == current);
        };
        const bool settled = pumpUntil ([&] { return tvtest::threadsNamed ("TorvelVeyRoad") == 0 && atMostCurrent(); }, 30000, 200);
        EXPECT_TRUE (settled) << "open at the service: " << ::testing::PrintToString (openAtService()) << ", current "
                              << current << ", named " << ss (processor->signalingClient->getSessionId()) << ", state "
                              << (int) processor->getConnectionState();
        m.clearScripts();
    }

    processor.reset();
    EXPECT_TRUE (openAtService().empty()) << ::testing::PrintToString (openAtService());
}

//==============================================================================
// After a restore while streaming, a buffer change goes to the session that streams.
TEST_F (ProcessorSessionBooks, BufferChangesAfterARestoreGoToTheStreamedSession)
{
    startAndWait();
    const auto streamed = ss (processor->studioId);
    restore (movedProject ("restored-studio", false)); // no restart: the stream goes on
    ASSERT_EQ (processor->studioId, "restored-studio");

    m.clearRequests();
    processor->setJitterBufferMs (300);
    const auto update = m.waitForRequest ("POST", "/session/update", milliseconds (30000));
    ASSERT_TRUE (update);
    EXPECT_EQ ((*update->json())["studioId"].asString(), streamed);
    EXPECT_TRUE (pumpUntil ([&] { return m.session (streamed) && m.session (streamed)->bufferMs.asInt() == 300; }, 30000));
    processor->stopStreaming (3, true);
}

//==============================================================================
// A Stop whose session thread can't start keeps its DELETE and sends it once a thread runs.
TEST_F (ProcessorSessionBooks, AStopWhoseSessionThreadCannotStartStillDeletesTheSession)
{
    startAndWait();
    const auto sid = ss (processor->studioId);
    tvtest::pumpMessages (300); // the road's thread has ended with its work
    {
        tvtest::RefusedThreadStarts refused;
        ASSERT_TRUE (refused.isActive());
        processor->stopStreaming (3, true);
    }
    EXPECT_EQ (processor->getConnectionState(), WebRTCState::Disconnected);
    ASSERT_TRUE (pumpUntil ([&] { return ! m.session (sid); }, 30000)) << "the DELETE was lost";
    EXPECT_EQ (m.requestsTo ("DELETE", pathOf (sid)).size(), 1u);
}

//==============================================================================
// The host's unload against a service that holds a request: under a second, with the shipped graces.
TEST_F (ProcessorSessionBooks, UnloadStaysShortWhateverTheServiceHolds)
{
    enum class Held
    {
        startsToken,        // the start's token request
        destructorsDelete,  // the DELETE of the session streaming at the unload
        earlierStopsDelete, // the DELETE of a Stop just before the unload
    };
    struct Row
    {
        const char* name;
        Held held;
        int holdMs;
    };
    const Row rows[] {
        { "token request held 8 s", Held::startsToken, 8000 },
        { "token request held 3 s", Held::startsToken, 3000 },
        { "DELETE at the unload held 8 s", Held::destructorsDelete, 8000 },
        { "DELETE of an earlier Stop held 8 s", Held::earlierStopsDelete, 8000 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        tv::testing::setUnsentDeleteGraceMs (0);
        tv::testing::setUnloadDeleteGraceMs (0);
        if (processor == nullptr)
            processor = std::make_unique<TorvelveyAudioProcessor>();
        const auto path = pathOf (processor->studioId);
        if (row.held != Held::startsToken)
            startAndWait();
        m.clearRequests();

        tvtest::ScriptedReply held { row.held == Held::startsToken ? "POST" : "DELETE",
                                     row.held == Held::startsToken ? "/session/control-token" : path, 0, {}, row.holdMs };
        m.script (held);
        if (row.held == Held::startsToken)
            processor->startStreaming();
        if (row.held == Held::earlierStopsDelete)
            processor->stopStreaming (3, true);
        if (row.held != Held::destructorsDelete)
        {
            ASSERT_TRUE (m.waitForRequest (held.method, held.path, milliseconds (30000)));
        }

        const auto start = Clock::now();
        processor.reset();
        const auto tookMs = msSince (start);
        std::cout << "[   INFO   ] " << row.name << ": destruction took " << tookMs << " ms\n";
        EXPECT_LT (tookMs, 1000 * kTimingScale);
        if (row.held != Held::startsToken)
        {
            EXPECT_GE (logCount ("the session DELETE was given up: the service did not answer"), 1);
        }
        m.clearScripts();
        m.reset();
    }
}

//==============================================================================
// The service carries out a DELETE 36 s after it got it, long after the stop's time-out, while the
// next session of the same id streams: the road finds the session gone and opens it again.
TEST_F (ProcessorSessionBooks, ADeleteCarriedOutLongAfterItsTimeOutIsStillCaught)
{
    startAndWait();
    const auto sid = ss (processor->studioId);
    m.script ({ "DELETE", pathOf (sid), 0, {}, 36000 });
    processor->stopStreaming (3, true);
    ASSERT_TRUE (m.waitForRequest ("DELETE", pathOf (sid), milliseconds (30000)));
    startAndWait();

    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return logCount ("opened it again") > 0; }, 60000));
    ASSERT_TRUE (pumpUntil ([&] { return m.session (sid) && m.session (sid)->updateCount >= 1; }, 30000));
    EXPECT_EQ (processor->getConnectionState(), WebRTCState::WaitingForListeners);
    processor->stopStreaming (3, true);
}
