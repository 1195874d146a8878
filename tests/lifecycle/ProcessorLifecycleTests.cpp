// The processor from construction to destruction: what the destructor waits for, the claims it
// leaves alone, the project state's restore edge cases and the move restart end to end, the
// engine's standby report, the level read-outs with broken host samples, and the bitrate surviving
// a release and a second prepare.

#include "LifecycleTestSupport.h"

#include "AudioTestUtil.h"
#include "CoreTestSupport.h"

#include "core/TestSeamsCore.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <thread>

using namespace lifetest;

namespace
{
class ProcessorLifecycle : public MockServiceTest
{
protected:
    void TearDown() override
    {
        processors.clear();
        tv::testing::unpinWallClock();
        MockServiceTest::TearDown();
    }

    TorvelveyAudioProcessor& make()
    {
        processors.push_back (std::make_unique<TorvelveyAudioProcessor>());
        return *processors.back();
    }

    std::vector<std::unique_ptr<TorvelveyAudioProcessor>> processors;
};
} // namespace

//==============================================================================
TEST_F (ProcessorLifecycle, DestroyingWhileStreamingDeletesTheSessionBeforeReturning)
{
    auto& p = make();
    p.startStreaming();
    // Start returns at once; the session thread opens the session at the service.
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return p.signalingClient->getSessionId().isNotEmpty(); }, 30000));
    const auto sid = p.studioId;
    ASSERT_TRUE (m.session (ss (sid)).has_value());
    const auto token = m.session (ss (sid))->token;
    m.script ({ "DELETE", sessionPath (sid), 0, {}, 700 }); // a slow delete: the destructor waits for it

    const auto start = Clock::now();
    processors.clear();
    const auto tookMs = msSince (start);

    EXPECT_GE (tookMs, 650);
    EXPECT_LT (tookMs, 2500 * kTimingScale);
    EXPECT_FALSE (m.session (ss (sid)).has_value());
    const auto deletes = m.requestsTo ("DELETE", sessionPath (sid));
    ASSERT_EQ (deletes.size(), 1u);
    EXPECT_EQ (deletes[0].header ("X-Session-Token").value_or (""), token);
    EXPECT_EQ (TorvelveyAudioProcessor::sActiveStreamingInstance.load(), nullptr);
    EXPECT_FALSE (coretest::lockFile().existsAsFile());
}

TEST_F (ProcessorLifecycle, DestroyingWaitsForTheTeardownOfAnEarlierStop)
{
    auto& p = make();
    p.startStreaming();
    // Start returns at once; the session thread opens the session at the service.
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return p.signalingClient->getSessionId().isNotEmpty(); }, 30000));
    const auto sid = p.studioId;
    m.script ({ "DELETE", sessionPath (sid), 0, {}, 1000 });

    const auto stoppedAt = Clock::now();
    p.stopStreaming (3, true);
    EXPECT_LT (msSince (stoppedAt), 500 * kTimingScale); // the delete runs on the teardown thread
    processors.clear();

    EXPECT_GE (msSince (stoppedAt), 950);
    EXPECT_FALSE (m.session (ss (sid)).has_value()); // answered before the destructor returned
    EXPECT_EQ (m.requestsTo ("DELETE", sessionPath (sid)).size(), 1u);
}

TEST_F (ProcessorLifecycle, DestroyingAnInstanceWithoutTheClaimLeavesTheOtherStreaming)
{
    auto& streaming = make();
    streaming.startStreaming();
    ASSERT_EQ (TorvelveyAudioProcessor::sActiveStreamingInstance.load(), &streaming);
    // Start returns at once: the session is open at the service only once the session thread has
    // opened it (on a busy machine, well after this line).
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return streaming.signalingClient->getSessionId().isNotEmpty(); }, 30000));
    ASSERT_TRUE (m.session (ss (streaming.studioId)).has_value());

    auto other = std::make_unique<TorvelveyAudioProcessor>();
    other->startStreaming(); // refused: the claim is taken
    EXPECT_EQ (other->getConnectionState(), WebRTCState::Error);
    other.reset();

    EXPECT_EQ (TorvelveyAudioProcessor::sActiveStreamingInstance.load(), &streaming);
    EXPECT_EQ (streaming.getConnectionState(), WebRTCState::WaitingForListeners);
    EXPECT_TRUE (coretest::lockFile().existsAsFile());
    EXPECT_TRUE (m.session (ss (streaming.studioId)).has_value());
    EXPECT_EQ (m.requestsTo ("DELETE", sessionPath (streaming.studioId)).size(), 0u);
}

//==============================================================================
// Restore edge cases found by review: a gain beyond float range, crafted time stamps.
struct GainCase
{
    const char* text;
    float db;
    float linear;
};

class RestoredGain : public coretest::PinnedClockProcessorTest, public ::testing::WithParamInterface<GainCase> {};

TEST_P (RestoredGain, ClampsInDoubleBeforeBecomingAFloat)
{
    const auto& c = GetParam();
    const auto chunk = coretest::makeChunk ({ { "streamingGainDb", c.text } });
    processor->setStateInformation (chunk.getData(), (int) chunk.getSize());
    EXPECT_EQ (processor->streamingGainDb.load(), c.db);
    EXPECT_FLOAT_EQ (processor->streamingGainLinear.load(), c.linear);
}

INSTANTIATE_TEST_SUITE_P (Table, RestoredGain,
                          ::testing::Values (GainCase { "1e300", 12.0f, std::pow (10.0f, 12.0f / 20.0f) },
                                             GainCase { "3.5e38", 12.0f, std::pow (10.0f, 12.0f / 20.0f) },
                                             GainCase { "-1e300", -60.0f, 0.0f },
                                             GainCase { "11.5", 11.5f, std::pow (10.0f, 11.5f / 20.0f) }));

struct StampCase
{
    const char* name;
    juce::String stamp;
    bool move;
};

class RestoredStamp : public coretest::PinnedClockProcessorTest, public ::testing::WithParamInterface<StampCase> {};

TEST_P (RestoredStamp, OnlyARecentPastSaveCountsAsAMove)
{
    const auto& c = GetParam();
    const auto chunk = coretest::makeChunk ({ { "streaming", "1" }, { "stateTimestamp", c.stamp } });
    processor->setStateInformation (chunk.getData(), (int) chunk.getSize());
    EXPECT_EQ (processor->pendingAutoStart.load(), c.move);
}

INSTANTIATE_TEST_SUITE_P (
    Table, RestoredStamp,
    ::testing::Values (
        StampCase { "MostNegative", "-9223372036854775807", false }, // now - saved would overflow
        StampCase { "MinusOne", "-1", false },
        StampCase { "Zero", "0", false },
        StampCase { "One", "1", false },
        StampCase { "Largest", "9223372036854775807", false },
        StampCase { "OneMsAhead", juce::String (coretest::kPinnedNowMs + 1), false },
        StampCase { "JustNow", juce::String (coretest::kPinnedNowMs), true },
        StampCase { "LastMsOfTheWindow", juce::String (coretest::kPinnedNowMs - 2999), true },
        StampCase { "WindowOver", juce::String (coretest::kPinnedNowMs - 3000), false }),
    [] (const ::testing::TestParamInfo<StampCase>& info) { return std::string (info.param.name); });

//==============================================================================
// Move restart end to end: saved while streaming, restored into a fresh instance.
class MoveRestart : public ProcessorLifecycle, public ::testing::WithParamInterface<int64_t> {};

TEST_P (MoveRestart, RestartsUnderTheSameStudioIdOnlyWithinThreeSeconds)
{
    const int64_t restoredAfterMs = GetParam();
    const bool restarts = restoredAfterMs < 3000;
    tv::testing::pinWallClockMs (coretest::kPinnedNowMs);

    juce::MemoryBlock state;
    juce::String sid;
    {
        auto first = std::make_unique<TorvelveyAudioProcessor>();
        first->startStreaming();
        ASSERT_EQ (first->getConnectionState(), WebRTCState::WaitingForListeners);
        // Open at the service before the host closes it, as a session the user saw start is: the
        // destroying thread then only has the DELETE to send within the unload's grace.
        ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return first->signalingClient->getSessionId().isNotEmpty(); }, 30000));
        sid = first->studioId;
        first->getStateInformation (state);
    } // the host destroys the old instance: its session is deleted at the service
    ASSERT_FALSE (m.session (ss (sid)).has_value());

    // The new instance starts from stores that name another studio: only the restored state can
    // bring the old identifier back.
    coretest::clearStores();
    coretest::writePropsStudioId ("another-studio");
    m.clearRequests();
    tv::testing::pinWallClockMs (coretest::kPinnedNowMs + restoredAfterMs);
    auto& fresh = make();
    ASSERT_NE (fresh.studioId, sid);
    fresh.setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_EQ (fresh.pendingAutoStart.load(), restarts);
    EXPECT_EQ (fresh.studioId, sid);

    fresh.applyPendingProjectState(); // what the editor does once it is built
    EXPECT_FALSE (fresh.pendingAutoStart.load());
    EXPECT_EQ (coretest::readPropsStudioId().value_or (""), sid);
    if (restarts)
    {
        EXPECT_EQ (fresh.getConnectionState(), WebRTCState::WaitingForListeners);
        ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return fresh.signalingClient->getSessionId().isNotEmpty(); }, 30000));
        EXPECT_EQ (fresh.signalingClient->getSessionId(), sid);
        EXPECT_EQ (ss (fresh.getListenUrl()), m.baseUrl() + "/listen/" + ss (sid));
        EXPECT_TRUE (m.session (ss (sid)).has_value());
        EXPECT_TRUE (m.waitForRequest ("GET", sessionPath (sid), std::chrono::seconds (30)).has_value());
    }
    else
    {
        EXPECT_EQ (fresh.getConnectionState(), WebRTCState::Disconnected);
        EXPECT_TRUE (fresh.signalingClient->getSessionId().isEmpty());
        EXPECT_TRUE (m.requestsTo ("POST", "/session/control-token").empty());
    }
}

INSTANTIATE_TEST_SUITE_P (Window, MoveRestart, ::testing::Values<int64_t> (0, 2999, 3000));

//==============================================================================
// The engine's standby report reaches the session: pause after 30 minutes without audio, resume
// when it returns.
namespace
{
// Blocks of the host's audio at the pace of the fake audio clock. Unlike the audio tests' driver it
// leaves the packets to whoever consumes them (the WebRTC manager's broadcast thread while streaming).
void feedBlocks (TorvelveyAudioProcessor& p, audiotest::FakeClock& clock, double seconds, float level)
{
    juce::AudioBuffer<float> buffer (2, 480);
    juce::MidiBuffer midi;
    const int blocks = (int) (seconds * 100.0);
    for (int b = 0; b < blocks; ++b)
    {
        for (int i = 0; i < 480; ++i)
        {
            const auto v = level * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * (b * 480 + i) / 48000.0);
            buffer.setSample (0, i, v);
            buffer.setSample (1, i, v);
        }
        clock.advanceSeconds (0.01);
        p.processBlock (buffer, midi);
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
}

// Half an hour and a minute of the audio road's clock in which the host sends only silent blocks. The
// engine looks for standby once a minute of that clock, counted from its thread's start, which may
// come a little after prepareToPlay: the extra minute covers that.
void silentHalfHour (TorvelveyAudioProcessor& p, audiotest::FakeClock& clock)
{
    clock.advanceSeconds (1801.0);
    feedBlocks (p, clock, 0.1, 0.0f);
    clock.advanceSeconds (61.0);
    feedBlocks (p, clock, 0.1, 0.0f);
}
} // namespace

TEST_F (ProcessorLifecycle, StandbyReportPausesAndResumesTheSession)
{
    audiotest::FakeClock clock;
    auto& p = make();
    p.prepareToPlay (48000.0, 480);
    p.startStreaming();
    // Start returns at once; the session thread opens the session at the service.
    ASSERT_TRUE (tvtest::pumpMessagesUntil ([&] { return p.signalingClient->getSessionId().isNotEmpty(); }, 30000));
    const auto sid = p.studioId;
    const auto pausePath = sessionPath (sid) + "/pause";
    const auto resumePath = sessionPath (sid) + "/resume";

    // Silence only, for half an hour of the audio road's clock; the host keeps sending silent blocks.
    silentHalfHour (p, clock);
    ASSERT_TRUE (audiotest::waitFor ([&] { return p.inStandby.load(); }, 5000));
    EXPECT_GT (p.standbySinceMs.load(), 0);
    ASSERT_TRUE (m.waitForRequest ("POST", pausePath, std::chrono::seconds (30)).has_value());
    EXPECT_TRUE (m.session (ss (sid))->paused);

    feedBlocks (p, clock, 0.5, 0.3f);
    ASSERT_TRUE (audiotest::waitFor ([&] { return ! p.inStandby.load(); }, 5000));
    EXPECT_EQ (p.standbySinceMs.load(), 0);
    ASSERT_TRUE (m.waitForRequest ("POST", resumePath, std::chrono::seconds (30)).has_value());
    EXPECT_FALSE (m.session (ss (sid))->paused);
    p.releaseResources();
}

TEST_F (ProcessorLifecycle, StandbyReportWhileNotStreamingChangesNothing)
{
    audiotest::FakeClock clock;
    tvtest::LoggerCapture log;
    auto& p = make();
    p.prepareToPlay (48000.0, 480);
    silentHalfHour (p, clock);
    ASSERT_TRUE (audiotest::waitFor ([&] { return log.contains ("Auto-Standby: no audio for 30 min"); }, 5000));
    EXPECT_FALSE (p.inStandby.load());
    EXPECT_EQ (p.standbySinceMs.load(), 0);
    p.releaseResources();
    for (const auto& request : m.requests())
        EXPECT_EQ (request.path().find ("/pause"), std::string::npos) << request.target;
}

//==============================================================================
// Level read-outs: NaN and the infinities count as silence, as in the stream.
struct LevelCase
{
    const char* name;
    float bad;          // written at one sample of the left channel
    float others;       // every other sample of both channels
    float gainDb;
    bool muted;
    float expectedLeft; // before the gain
};

class LevelReadouts : public ::testing::TestWithParam<LevelCase> {};

TEST_P (LevelReadouts, StayFiniteWhateverTheHostSends)
{
    const auto& c = GetParam();
    TorvelveyAudioProcessor p;
    p.prepareToPlay (48000.0, 512);
    p.setStreamingGain (c.gainDb);
    p.muted = c.muted;
    const float gain = p.streamingGainLinear.load();

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            buffer.setSample (ch, i, c.others);
    buffer.setSample (0, 100, c.bad);
    p.processBlock (buffer, midi);

    const float left = p.blockPeakL.load();
    const float right = p.blockPeakR.load();
    EXPECT_TRUE (std::isfinite (left)) << left;
    EXPECT_TRUE (std::isfinite (right)) << right;
    EXPECT_EQ (left, juce::jmin (c.expectedLeft * gain, std::numeric_limits<float>::max()));
    const float cleanOthers = std::isfinite (c.others) ? std::abs (c.others) : 0.0f;
    EXPECT_EQ (right, juce::jmin (cleanOthers * gain, std::numeric_limits<float>::max()));
    p.releaseResources();
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kMax = std::numeric_limits<float>::max();

INSTANTIATE_TEST_SUITE_P (
    Table, LevelReadouts,
    ::testing::Values (
        LevelCase { "NaN", kNaN, 0.5f, 0.0f, false, 0.5f },
        LevelCase { "NegativeNaN", -kNaN, 0.5f, 0.0f, false, 0.5f },
        LevelCase { "PlusInfinity", kInf, 0.5f, 0.0f, false, 0.5f },
        LevelCase { "MinusInfinityWithGain", -kInf, -0.25f, 6.0f, false, 0.25f },
        LevelCase { "InfinityMuted", kInf, 0.5f, 0.0f, true, 0.5f },
        LevelCase { "NaNMutedWithGain", kNaN, 0.5f, -6.0f, true, 0.5f },
        LevelCase { "OnlyBadSamples", kNaN, kInf, 0.0f, false, 0.0f },
        LevelCase { "LargestFiniteWithGain", kMax, 0.5f, 12.0f, false, kMax },
        LevelCase { "LargestFinite", -kMax, 0.5f, 0.0f, false, kMax }),
    [] (const ::testing::TestParamInfo<LevelCase>& info) { return std::string (info.param.name); });

//==============================================================================
TEST (ProcessorBitrate, ReachesTheEncoderAcrossReleaseAndASecondPrepare)
{
    audiotest::FakeClock clock;
    TorvelveyAudioProcessor p;
    uint32_t seed = 12345;
    const audiotest::SignalFn noise = [&seed] (int, int64_t)
    {
        seed = seed * 1664525u + 1013904223u;
        return ((float) (seed >> 8) / 8388608.0f - 1.0f) * 0.5f;
    };
    auto averageBytes = [] (const std::vector<AudioPacket>& packets)
    {
        // The first frames of an encoder are still settling: judge the rest.
        double total = 0.0;
        size_t counted = 0;
        for (size_t i = 10; i < packets.size(); ++i, ++counted)
            total += (double) packets[i].data.size();
        return counted > 0 ? total / (double) counted : 0.0;
    };

    p.setEncoderBitrate (64000);
    p.prepareToPlay (48000.0, 512);
    const auto first = audiotest::streamThrough (p, clock, 48000.0, 2, 1.0, noise);
    p.releaseResources();

    p.prepareToPlay (48000.0, 512);
    const auto second = audiotest::streamThrough (p, clock, 48000.0, 2, 2.0, noise);
    p.releaseResources();

    ASSERT_GE (first.packets.size(), 40u);
    ASSERT_GE (second.packets.size(), 90u);
    const double before = averageBytes (first.packets);
    const double after = averageBytes (second.packets);
    std::cout << "average packet: " << before << " bytes before the release, " << after << " after\n";
    // 64000 bit/s in 20 ms frames is 160 bytes; the 256000 default would give about 640.
    EXPECT_NEAR (before, 160.0, 24.0);
    EXPECT_NEAR (after, 160.0, 24.0);
}
