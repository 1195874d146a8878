// The processor's session road through its WebRTC manager: what a start and a stop do to the
// manager, the read-outs and the project state that go through it, standby, the beep request, the
// manager's state reports, and destroying the processor while the manager has work pending.

#include "WebRTCTestSupport.h"

#include "core/PluginProcessor.h"

#include <thread>

using namespace wtest;

namespace
{
// Keeps every streaming state the processor reports, in order, so a test can read the latest with
// back(); URL changes are ignored.
struct StateRecorder : TorvelveyAudioProcessor::Listener
{
    std::vector<WebRTCState> states;
    void streamingStateChanged (WebRTCState s) override { states.push_back (s); }
    void listenUrlChanged (const juce::String&) override {}
};

class ProcessorWebRTC : public WebRTCTest
{
protected:
    // Each test gets a fresh processor with the recorder attached; sid holds the processor's
    // studio id as a std::string, used as the session id in service paths and in the TURN query.
    void SetUp() override
    {
        WebRTCTest::SetUp();
        processor = std::make_unique<TorvelveyAudioProcessor>();
        processor->addStreamingListener (&recorder);
        sid = processor->studioId.toStdString();
    }

    // The recorder is a fixture member whose address the processor was given, so it is detached
    // before the processor goes. Tests that destroy the processor themselves detach it first and
    // leave the pointer null, which this check skips.
    void TearDown() override
    {
        if (processor != nullptr)
        {
            processor->removeStreamingListener (&recorder);
            processor.reset();
        }
        WebRTCTest::TearDown();
    }

    // No check here: valid only while the processor and its manager exist, so not after
    // webrtcManager.reset().
    WebRTCManager& wm() { return *processor->webrtcManager; }

    // Start returns at once; the session reaches the manager once the session thread has opened it.
    void startAndWait()
    {
        processor->startStreaming();
        ASSERT_TRUE (pumpUntil ([&] { return processor->signalingClient->getSessionId().isNotEmpty(); }, 30000));
    }
    // The studio id is percent-encoded as one path segment so the path matches what the mock
    // service records.
    std::string sessionPath() const { return "/session/" + tvtest::percentEncodeSegment (sid); }

    std::unique_ptr<TorvelveyAudioProcessor> processor;
    StateRecorder recorder;
    std::string sid;
};
} // namespace

TEST_F (ProcessorWebRTC, StartOpensTheManagersSessionAndStopClosesIt)
{
    processor->setJitterBufferMs (180);

    // The first Start makes the DTLS key, off the message thread: the click itself takes no time.
    const auto clickedAt = Clock::now();
    // Only startStreaming itself is timed. The empty PEM right after it shows the key is made
    // later, away from this thread.
    processor->startStreaming();
    EXPECT_LT (Clock::now() - clickedAt, milliseconds (250)) << "Start waited for the key or the service";
    EXPECT_TRUE (wm().dtlsCertPem.empty());
    ASSERT_TRUE (pumpUntil ([&] { return processor->signalingClient->getSessionId().isNotEmpty(); }, 30000));
    EXPECT_EQ (logCount ("WebRTC: DTLS certificate generated"), 1);

    EXPECT_TRUE (wm().active.load());
    EXPECT_EQ (wm().sessionId.toStdString(), sid);
    EXPECT_TRUE (wm().isSendLoopRunning());
    EXPECT_FALSE (wm().dtlsCertPem.empty());
    // The TURN query carries the id unencoded, as "sessionId=" followed by sid.
    const auto turn = m.waitForRequest ("GET", "/turn-credentials", std::chrono::milliseconds (30000));
    ASSERT_TRUE (turn);
    EXPECT_EQ (turn->query(), "sessionId=" + sid);
    EXPECT_EQ (processor->signalingClient->getPollIntervalMs(), 1000);

    // After a stop the manager is inactive, has no session id and no send thread, and the poll
    // slows from 1000 ms to 30000 ms.
    processor->stopStreaming (3, true);
    EXPECT_FALSE (wm().active.load());
    EXPECT_FALSE (wm().isSendLoopRunning());
    EXPECT_EQ (wm().sessionId, "");
    EXPECT_EQ (processor->signalingClient->getPollIntervalMs(), 30000) << "the poll interval follows active";
    EXPECT_EQ (threadsNamed ("TorvelVeySend"), 0);
}

TEST_F (ProcessorWebRTC, ReadOutsAndProjectStateGoThroughTheManager)
{
    EXPECT_EQ (processor->getJitterBufferMs(), 0);
    processor->setJitterBufferMs (340);
    EXPECT_EQ (wm().jitterBufferMs.load(), 340);
    EXPECT_EQ (processor->getJitterBufferMs(), 340);
    // The count is written straight into the manager to show the processor reads the manager's
    // value. It is put back to 0 so the later steps start with no one connected.
    wm().connectedCount = 3;
    EXPECT_EQ (processor->getConnectedListenerCount(), 3);
    wm().connectedCount = 0;

    // Saves and parses the state on each call, so each result shows the state at that moment; -1
    // as the default exposes a missing attribute.
    auto saved = [&]
    {
        juce::MemoryBlock block;
        processor->getStateInformation (block);
        return juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
    };
    auto xml = saved();
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getIntAttribute ("streaming", -1), 0);
    EXPECT_EQ (xml->getIntAttribute ("jitterBufferMs", -1), 340);

    startAndWait();
    EXPECT_EQ (saved()->getIntAttribute ("streaming", -1), 1);
    processor->stopStreaming (3, true);
    EXPECT_EQ (saved()->getIntAttribute ("streaming", -1), 0);

    // Restoring sets the manager's buffer and tells the service nothing.
    xml->setAttribute ("jitterBufferMs", 120);
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*xml, block);
    // Earlier requests are let through and then cleared, so any POST /session/update seen after
    // the restore comes from it; the 300 ms sleep gives such a request time to arrive.
    tvtest::pumpMessages (200);
    m.clearRequests();
    processor->setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_EQ (processor->getJitterBufferMs(), 120);
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_TRUE (m.requestsTo ("POST", "/session/update").empty());

    // Without a manager: zeros.
    processor->webrtcManager.reset();
    // With the manager gone both read-outs fall back to 0.
    EXPECT_EQ (processor->getConnectedListenerCount(), 0);
    EXPECT_EQ (processor->getJitterBufferMs(), 0);
}

TEST_F (ProcessorWebRTC, StandbyPausesAndResumesTheSessionOnlyWhileStreaming)
{
    // Calls the engine's standby callback directly, as the engine would on entering and leaving
    // standby.
    auto& standby = processor->audioEngine->onStandbyChanged;
    standby (true);
    EXPECT_FALSE (processor->inStandby.load()) << "not streaming: nothing";
    EXPECT_FALSE (wm().isPaused());

    startAndWait();
    standby (true);
    EXPECT_TRUE (processor->inStandby.load());
    EXPECT_TRUE (wm().isPaused()) << "the broadcast loop drops while in standby";
    // standbySinceMs is nonzero only while in standby; each change also reaches the service, first
    // as a pause and then as a resume.
    EXPECT_GT (processor->standbySinceMs.load(), 0);
    ASSERT_TRUE (m.waitForRequest ("POST", sessionPath() + "/pause", std::chrono::milliseconds (30000)));
    standby (false);
    EXPECT_FALSE (wm().isPaused());
    EXPECT_EQ (processor->standbySinceMs.load(), 0);
    ASSERT_TRUE (m.waitForRequest ("POST", sessionPath() + "/resume", std::chrono::milliseconds (30000)));
    processor->stopStreaming (3, true);
}

TEST_F (ProcessorWebRTC, AConnectingListenerRequestsTheBeepOnlyWhenItIsOn)
{
    for (const bool on : { false, true })
    {
        // beepRequestedAtMs is cleared each round, so the check sees only this call. The log line
        // differs by the flag's value, so each expected count is 1.
        processor->reconnectBeepEnabled = on;
        processor->beepRequestedAtMs = 0;
        wm().onListenerConnected ("L");
        EXPECT_EQ (processor->beepRequestedAtMs.load() != 0, on);
        EXPECT_EQ (logCount (juce::String ("PluginProcessor: listener L connected, reconnectBeepEnabled=") + (on ? "true" : "false")), 1);
    }
}

TEST_F (ProcessorWebRTC, TheManagersReportsBecomeTheProcessorsState)
{
    startAndWait();
    // An error code the processor does not handle otherwise sets Error at once; the manager's Live
    // report lands only after messages are pumped.
    processor->signalingClient->onSignalingError ("something_else");
    EXPECT_EQ (processor->getConnectionState(), WebRTCState::Error);
    wm().setState (WebRTCState::Live);
    ASSERT_TRUE (pumpUntil ([&] { return processor->getConnectionState() == WebRTCState::Live; }, 2000));
    EXPECT_EQ (recorder.states.back(), WebRTCState::Live);

    // A report made just before a stop does not land after it.
    wm().setState (WebRTCState::WaitingForListeners);
    processor->stopStreaming (3, true);
    tvtest::pumpMessages (100);
    EXPECT_EQ (processor->getConnectionState(), WebRTCState::Disconnected);
}

TEST_F (ProcessorWebRTC, NewListenersAndAnswersReachTheManager)
{
    m.script ({ "GET", "/turn-credentials", 200, kNoServersTurnList, 0, false, -1 });
    startAndWait();
    m.addListener (sid, "L1");
    ASSERT_TRUE (pumpUntil ([&] { return m.readOffer (sid, "L1").has_value(); }, 30000));
    {
        std::lock_guard<std::mutex> lock (wm().listenersMutex);
        EXPECT_EQ (wm().listeners.count ("L1"), 1u);
    }
    // An answer that does not parse makes the manager log an error, remove L1 and delete it once
    // at the service. L1 is gone before the stop, so the stop has nothing to close.
    m.postAnswer (sid, "L1", "v=0 not an answer", std::vector<std::string> {});
    ASSERT_TRUE (waitForLog ("WebRTC: onListenerAnswer error: ", 1, 30000));
    // The refused answer's connection is gone and deleted at the service: it holds no place.
    ASSERT_TRUE (waitForLog ("WebRTC: removeListener L1", 1, 30000));
    ASSERT_TRUE (pumpUntil ([&] { return m.requestsTo ("DELETE", sessionPath() + "/listener/L1").size() == 1; }, 30000));
    {
        std::lock_guard<std::mutex> lock (wm().listenersMutex);
        EXPECT_EQ (wm().listeners.count ("L1"), 0u);
    }
    processor->stopStreaming (3, true);
    EXPECT_EQ (logCount ("WebRTC: removeAllListeners closing L1"), 0);
}

TEST_F (ProcessorWebRTC, DestroyingTheProcessorWithATurnFetchPendingIsBoundedAndLeavesNoThread)
{
    // The TURN reply is held for 4000 ms, so the fetch is still out when the processor is
    // destroyed. Finishing under that bound shows the fetch is aborted rather than waited out.
    m.script ({ "GET", "/turn-credentials", 200, kNoServersTurnList, 4000, false, -1 });
    startAndWait();
    m.addListener (sid, "L1");
    ASSERT_TRUE (waitForLog ("WebRTC: TURN fetch starting on bg thread for L1", 1, 30000));

    const auto start = Clock::now();
    processor->removeStreamingListener (&recorder);
    processor.reset();
    EXPECT_LT (Clock::now() - start, std::chrono::milliseconds (4000)) << "a 2 s delete plus an aborted fetch";
    // Destruction deletes the session at the service exactly once.
    EXPECT_EQ (m.requestsTo ("DELETE", sessionPath()).size(), 1u);
    // Messages are pumped before the checks so that a stage 2 posted late would have logged by
    // then.
    tvtest::pumpMessages (300);
    EXPECT_EQ (logCount ("WebRTC: addListener stage 2 starting"), 0);
    EXPECT_EQ (threadsNamed ("TorvelVey"), 0);
    EXPECT_EQ (threadsNamed ("SignalingHTTP"), 0);
}

TEST_F (ProcessorWebRTC, DestroyingTheProcessorWithAStage2AndAReleaseTimerPendingTouchesNothing)
{
    m.script ({ "GET", "/turn-credentials", 200, kNoServersTurnList, 0, false, -1 });
    startAndWait();
    ASSERT_TRUE (waitForLog ("WebRTC: TURN prefetch cached"));
    // "gone" gets a connection and its removal leaves a release timer pending; "L2", with the TURN
    // list cached, has its stage 2 posted. Pumping 1300 ms after the processor is destroyed lets
    // both come due, and neither may run.
    wm().addListenerStage2 ("gone", kNoServersTurnList);
    wm().removeListener ("gone");
    wm().addListener ("L2");
    processor->removeStreamingListener (&recorder);
    processor.reset();
    tvtest::pumpMessages (1300);
    EXPECT_EQ (logCount ("WebRTC: addListener stage 2 starting for L2"), 0);
    EXPECT_EQ (threadsNamed ("TorvelVey"), 0);
}
