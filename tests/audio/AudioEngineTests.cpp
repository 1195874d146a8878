#include "AudioTestUtil.h"
#include "RefusedThreadStarts.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

using namespace audiotest;

namespace
{
// Collects what the encoding thread takes from the rings.
struct ChunkLog
{
    std::mutex lock;
    std::vector<uint64_t> firstPositions;
    std::vector<float> left, right;

    void attach (AudioEngine& engine)
    {
        engine.onChunkRead = [this] (uint64_t first, const float* l, const float* r, int n) {
            std::lock_guard<std::mutex> g (lock);
            firstPositions.push_back (first);
            left.insert (left.end(), l, l + n);
            right.insert (right.end(), r, r + n);
        };
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g (lock);
        return left.size();
    }
};

int countLines (const tvtest::LoggerCapture& capture, const juce::String& text)
{
    int n = 0;
    for (const auto& line : capture.lines())
        if (line.contains (text))
            ++n;
    return n;
}

TEST (AudioEngine, ResamplesOnlyAwayFrom48k)
{
    struct Case { double rate; bool resampling; double ratio; };
    const Case cases[] = { { 48000.0, false, 1.0 }, { 48000.4, false, 1.0 }, { 47999.5, false, 1.0 },
                           { 48000.6, true, 48000.6 / 48000.0 }, { 44100.0, true, 0.91875 },
                           { 96000.0, true, 2.0 }, { 192000.0, true, 4.0 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        tvtest::LoggerCapture capture;
        AudioEngine engine;
        engine.prepareToPlay (c.rate, 512);
        EXPECT_TRUE (engine.isRunning());
        EXPECT_EQ (engine.isResampling(), c.resampling);
        EXPECT_DOUBLE_EQ (engine.getResampleRatio(), c.ratio);
        EXPECT_EQ (capture.contains ("AudioEngine: DAW rate "), c.resampling);
        EXPECT_TRUE (capture.contains (juce::String (juce::CharPointer_UTF8 (
            "[Torvel Vey] AudioEngine::prepareToPlay complete \xe2\x80\x94 running=true, ring buffers ready"))));
        engine.releaseResources();
        EXPECT_FALSE (engine.isRunning());
    }

    tvtest::LoggerCapture capture;
    AudioEngine engine;
    engine.prepareToPlay (44100.0, 512);
    EXPECT_TRUE (capture.contains ("[Torvel Vey] AudioEngine: DAW rate 44100 Hz, resampling to 48000 Hz for Opus (ratio=0.91875)"))
        << capture.lines().joinIntoString ("\n");
}

TEST (AudioEngine, InvalidHostRateStaysStopped)
{
    const double rates[] = { 0.0, -44100.0, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity() };
    for (double rate : rates)
    {
        SCOPED_TRACE (rate);
        tvtest::LoggerCapture capture;
        AudioEngine engine;
        engine.prepareToPlay (48000.0, 512);
        ASSERT_TRUE (engine.isRunning());
        engine.prepareToPlay (rate, 512);
        EXPECT_FALSE (engine.isRunning());
        EXPECT_EQ (countLines (capture, "[Torvel Vey ERROR] AudioEngine: invalid sample rate"), 1);

        // The writer side keeps working while stopped.
        juce::AudioBuffer<float> block (2, 64);
        block.clear();
        engine.processBlock (block);
        EXPECT_EQ (engine.getWritePosition(), 64u);
    }
}

// The system may refuse the encoding thread (thread limit, memory): one error line, the engine
// stays stopped as after a failed encoder start (the rings still take blocks), nothing escapes to
// the host; the next prepareToPlay starts it.
TEST (AudioEngine, AnEncodingThreadTheSystemRefusesLeavesTheEngineStopped)
{
    tvtest::LoggerCapture capture;
    AudioEngine engine;
    {
        tvtest::RefusedThreadStarts refused;
        ASSERT_TRUE (refused.isActive());
        EXPECT_NO_THROW (engine.prepareToPlay (48000.0, 512));
    }
    EXPECT_FALSE (engine.isRunning());
    EXPECT_EQ (countLines (capture, "[Torvel Vey ERROR] AudioEngine: encoding thread could not be started ("), 1);
    EXPECT_EQ (countLines (capture, "AudioEngine::prepareToPlay complete"), 0);

    juce::AudioBuffer<float> block (2, 64);
    block.clear();
    engine.processBlock (block);
    EXPECT_EQ (engine.getWritePosition(), 64u);

    engine.prepareToPlay (48000.0, 512);
    EXPECT_TRUE (engine.isRunning());
    engine.releaseResources();
}

TEST (AudioEngine, RingsGetCleanedSamplesMonoAndMultichannel)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    struct Case
    {
        const char* name;
        int channels;
        std::vector<std::vector<float>> in;
        std::vector<float> wantL, wantR;
    };
    const Case cases[] = {
        { "clean", 2, { { nan, inf, -inf, 1.5f, -1.5f, 0.25f }, { 0.5f, nan, 2.0f, -0.75f, 1.0f, -1.0f } },
          { 0.0f, 0.0f, 0.0f, 1.0f, -1.0f, 0.25f }, { 0.5f, 0.0f, 1.0f, -0.75f, 1.0f, -1.0f } },
        { "mono_feeds_both", 1, { { 0.1f, -0.2f, 0.3f } }, { 0.1f, -0.2f, 0.3f }, { 0.1f, -0.2f, 0.3f } },
        { "first_two_of_four", 4, { { 0.1f, 0.2f }, { -0.1f, -0.2f }, { 0.9f, 0.9f }, { 0.8f, 0.8f } },
          { 0.1f, 0.2f }, { -0.1f, -0.2f } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        AudioEngine engine;
        ChunkLog chunks;
        chunks.attach (engine);
        engine.prepareToPlay (48000.0, 512);

        const int n = (int) c.in[0].size();
        juce::AudioBuffer<float> block (c.channels, n);
        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < n; ++i)
                block.setSample (ch, i, c.in[(size_t) ch][(size_t) i]);
        engine.processBlock (block);

        ASSERT_TRUE (waitConsumed (engine));
        engine.releaseResources();
        ASSERT_EQ (chunks.left.size(), (size_t) n);
        for (int i = 0; i < n; ++i)
        {
            EXPECT_EQ (chunks.left[(size_t) i], c.wantL[(size_t) i]) << i;
            EXPECT_EQ (chunks.right[(size_t) i], c.wantR[(size_t) i]) << i;
        }
    }
}

TEST (AudioEngine, OverflowAtOneSampleMoreThanTheRing)
{
    QuietLogger quiet;
    struct Case { int written; bool overflows; uint64_t resumesAt; };
    const Case cases[] = { { 65536, false, 0 }, { 65537, true, 32769 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.written);
        tvtest::LoggerCapture capture;
        AudioEngine engine;
        ChunkLog chunks;
        chunks.attach (engine);
        engine.prepareToPlay (48000.0, 512);

        // One block, published at once: the reader sees the whole backlog in its next pass.
        juce::AudioBuffer<float> block (2, c.written);
        for (int i = 0; i < c.written; ++i)
        {
            block.setSample (0, i, (float) (i % 1000) / 1000.0f);
            block.setSample (1, i, -(float) (i % 1000) / 1000.0f);
        }
        engine.processBlock (block);
        ASSERT_TRUE (waitConsumed (engine));
        engine.releaseResources();

        EXPECT_EQ (capture.contains ("[Torvel Vey] AudioEngine: ring overflow, skipping 32769 samples"), c.overflows)
            << capture.lines().joinIntoString ("\n");
        EXPECT_EQ (countLines (capture, "ring overflow"), c.overflows ? 1 : 0);

        ASSERT_FALSE (chunks.firstPositions.empty());
        EXPECT_EQ (chunks.firstPositions.front(), c.resumesAt);
        // What is read is the newest audio, sample for sample.
        const uint64_t expectedCount = (uint64_t) c.written - c.resumesAt;
        ASSERT_EQ (chunks.left.size(), expectedCount);
        for (uint64_t k = 0; k < expectedCount; k += 997)
        {
            const auto pos = (int) (c.resumesAt + k);
            EXPECT_EQ (chunks.left[k], (float) (pos % 1000) / 1000.0f);
            EXPECT_EQ (chunks.right[k], -(float) (pos % 1000) / 1000.0f);
        }
    }
}

// The writer laps the reader while it copies a chunk: the copy can't be trusted and is dropped by
// the overflow rule, and reading goes on from the newest half ring.
TEST (AudioEngine, ChunkOverwrittenDuringTheCopyIsDiscarded)
{
    struct Case { int lapBy; bool discarded; };
    // The chunk copied starts at position 0: writing up to 65536 leaves it intact, 65537 reaches it.
    const Case cases[] = { { 65536 - 4096, false }, { 65537 - 4096, true }, { 100000, true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.lapBy);
        tvtest::LoggerCapture capture;
        AudioEngine engine;
        ChunkLog chunks;
        chunks.attach (engine);

        auto valueAt = [] (uint64_t pos) { return (float) (pos % 1000) / 1000.0f; };
        juce::AudioBuffer<float> lap (2, c.lapBy);
        for (int i = 0; i < c.lapBy; ++i)
        {
            lap.setSample (0, i, valueAt (4096 + (uint64_t) i));
            lap.setSample (1, i, -valueAt (4096 + (uint64_t) i));
        }
        std::atomic<int> copies { 0 };
        engine.afterChunkCopy = [&] {
            if (copies++ == 0)
                engine.processBlock (lap);   // the writer laps the reader right now
        };
        engine.prepareToPlay (48000.0, 512);

        juce::AudioBuffer<float> first (2, 4096);
        for (int i = 0; i < 4096; ++i)
        {
            first.setSample (0, i, valueAt ((uint64_t) i));
            first.setSample (1, i, -valueAt ((uint64_t) i));
        }
        engine.processBlock (first);
        ASSERT_TRUE (waitFor ([&] { return copies.load() > 0; }, 2000));
        ASSERT_TRUE (waitConsumed (engine));
        engine.releaseResources();

        const uint64_t written = 4096 + (uint64_t) c.lapBy;
        ASSERT_FALSE (chunks.firstPositions.empty());
        if (c.discarded)
        {
            EXPECT_TRUE (capture.contains ("AudioEngine: ring overflow, skipping "
                                           + juce::String ((juce::int64) (written - 32768)) + " samples"))
                << capture.lines().joinIntoString ("\n");
            EXPECT_EQ (chunks.firstPositions.front(), written - 32768);
        }
        else
        {
            EXPECT_FALSE (capture.contains ("ring overflow"));
            EXPECT_EQ (chunks.firstPositions.front(), 0u);
        }
        // Whatever was kept is exactly what was written for those positions.
        const uint64_t from = chunks.firstPositions.front();
        ASSERT_EQ (chunks.left.size(), written - from);
        for (size_t k = 0; k < chunks.left.size(); ++k)
            ASSERT_EQ (chunks.left[k], valueAt (from + k)) << k;
    }
}

// Once the host has stopped writing, the thread sleeps long; the host's next block, however
// short, wakes it at once (taken here well inside the long sleep).
TEST (AudioEngine, QuietHostsNextBlockWakesTheThread)
{
    AudioEngine engine;
    engine.prepareToPlay (48000.0, 512);
    juce::AudioBuffer<float> block (2, 100);
    block.clear();
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE (round);
        // Two idle waits with nothing written: the host counts as stopped.
        std::this_thread::sleep_for (std::chrono::nanoseconds (2 * AudioEngine::kIdleWaitNs + 50000000));
        engine.processBlock (block);
        EXPECT_TRUE (waitConsumed (engine, (int) (AudioEngine::kQuietWaitNs / 2000000)));
    }
    engine.releaseResources();
}

TEST (AudioEngine, EncodesFramesIntoTheQueueAndDropsWhenFull)
{
    AudioEngine engine;
    LockFreeQueue<AudioPacket*> queue;
    engine.packetQueue = &queue;
    engine.prepareToPlay (48000.0, 512);

    // 100 frames with nobody popping: 63 stay queued, the rest are deleted by the producer.
    juce::AudioBuffer<float> block (2, 960);
    for (int f = 0; f < 100; ++f)
    {
        for (int i = 0; i < 960; ++i)
        {
            block.setSample (0, i, 0.3f * (float) std::sin (0.06 * (f * 960 + i)));
            block.setSample (1, i, 0.3f * (float) std::sin (0.09 * (f * 960 + i)));
        }
        engine.processBlock (block);
        ASSERT_TRUE (waitConsumed (engine));
    }
    ASSERT_TRUE (waitFor ([&] { return engine.getPacketsEncoded() == 100; }, 5000));
    engine.releaseResources();

    std::vector<AudioPacket> packets;
    EXPECT_EQ (drainQueue (queue, packets), 63);
    for (size_t i = 0; i < packets.size(); ++i)
    {
        EXPECT_EQ (packets[i].sequence, (uint32_t) i) << "the oldest packets are kept";
        EXPECT_EQ (packets[i].sampleRate, 48000);
        EXPECT_EQ (packets[i].channels, 2);
    }
}

// Frames dropped at a full queue are counted and logged only while its consumer runs (otherwise
// the queue is full by design); the first drop is told at once, the rest at most once per 250
// frames, and what is left when the thread ends is told then: the lines add up to every drop.
TEST (AudioEngine, DropsAtAFullQueueAreCountedAndLoggedWhileItsConsumerRuns)
{
    struct Case { bool consumed; int frames; uint64_t dropped; int minLines; int maxLines; };
    const Case cases[] = {
        { false, 100, 0, 0, 0 },     // not streaming: silence in the log
        { true, 100, 37, 2, 2 },     // the first drop at once, the other 36 when the thread ends
        { true, 700, 637, 3, 5 },    // a consumer that stays behind: a line per 250 frames or so
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "consumed " << c.consumed << ", frames " << c.frames);
        tvtest::LoggerCapture capture;
        AudioEngine engine;
        LockFreeQueue<AudioPacket*> queue;   // nobody pops: 63 go in, the rest are dropped
        engine.packetQueue = &queue;
        engine.isQueueConsumed = [consumed = c.consumed] { return consumed; };
        engine.prepareToPlay (48000.0, 960);

        juce::AudioBuffer<float> block (2, 960);
        for (int f = 0; f < c.frames; ++f)
        {
            for (int i = 0; i < 960; ++i)
            {
                block.setSample (0, i, 0.3f * (float) std::sin (0.06 * (f * 960 + i)));
                block.setSample (1, i, 0.3f * (float) std::sin (0.09 * (f * 960 + i)));
            }
            engine.processBlock (block);
            ASSERT_TRUE (waitConsumed (engine));
        }
        ASSERT_TRUE (waitFor ([&] { return engine.getPacketsEncoded() == (uint32_t) c.frames; }, 5000));
        engine.releaseResources();

        EXPECT_EQ (engine.getFramesDropped(), c.dropped);
        uint64_t logged = 0;
        int lines = 0;
        for (const auto& line : capture.lines())
        {
            const auto at = line.indexOf ("AudioEngine: packet queue full, dropped ");
            if (at < 0)
                continue;
            ++lines;
            logged += (uint64_t) line.substring (at).fromFirstOccurrenceOf ("dropped ", false, false).getLargeIntValue();
        }
        EXPECT_EQ (logged, c.dropped) << capture.lines().joinIntoString ("\n");
        EXPECT_GE (lines, c.minLines);
        EXPECT_LE (lines, c.maxLines);
        if (c.dropped > 0)
            EXPECT_TRUE (capture.contains ("[Torvel Vey] AudioEngine: packet queue full, dropped 1 frame"));

        std::vector<AudioPacket> packets;
        EXPECT_EQ (drainQueue (queue, packets), 63);
    }
}

TEST (AudioEngine, PacketCountLogsEveryHundredAndRestartsOnPrepare)
{
    tvtest::LoggerCapture capture;
    AudioEngine engine;   // no queue: packets are encoded and discarded
    juce::AudioBuffer<float> block (2, 4800);
    block.clear();

    for (int round = 0; round < 2; ++round)
    {
        engine.prepareToPlay (48000.0, 512);
        EXPECT_EQ (engine.getPacketsEncoded(), 0u);
        for (int i = 0; i < 41; ++i)   // 41 x 5 frames = 205 frames
        {
            engine.processBlock (block);
            ASSERT_TRUE (waitConsumed (engine));
        }
        ASSERT_TRUE (waitFor ([&] { return engine.getPacketsEncoded() == 205; }, 5000));
        engine.releaseResources();
    }
    EXPECT_EQ (countLines (capture, "[Torvel Vey] Opus: 100 packets encoded"), 2);
    EXPECT_EQ (countLines (capture, "[Torvel Vey] Opus: 200 packets encoded"), 2);
    EXPECT_EQ (countLines (capture, "packets encoded"), 4);
}

TEST (AudioEngine, PendingBitrateAppliesTheLatestPositiveValue)
{
    // Average packet size follows the bitrate (b / 400 bytes per 20 ms frame) on noise.
    auto averageBytes = [] (const std::function<void (AudioEngine&)>& configure) {
        AudioEngine engine;
        LockFreeQueue<AudioPacket*> queue;
        engine.packetQueue = &queue;
        engine.prepareToPlay (48000.0, 512);
        configure (engine);

        juce::Random random (7);
        juce::AudioBuffer<float> block (2, 960);
        std::vector<AudioPacket> packets;
        for (int f = 0; f < 60; ++f)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 960; ++i)
                    block.setSample (ch, i, random.nextFloat() * 0.6f - 0.3f);
            engine.processBlock (block);
            waitConsumed (engine);
            drainQueue (queue, packets);
        }
        waitFor ([&] { drainQueue (queue, packets); return packets.size() == 60; }, 5000);
        engine.releaseResources();
        drainQueue (queue, packets);

        size_t total = 0;
        for (size_t i = 10; i < packets.size(); ++i)
            total += packets[i].data.size();
        return packets.size() > 10 ? (double) total / (double) (packets.size() - 10) : 0.0;
    };

    const double defaultRate = averageBytes ([] (AudioEngine&) {});
    const double latest = averageBytes ([] (AudioEngine& e) { e.setEncoderBitrate (320000); e.setEncoderBitrate (64000); });
    const double ignored = averageBytes ([] (AudioEngine& e) {
        e.setEncoderBitrate (64000);
        waitFor ([] { return false; }, 20);   // let the thread take it
        e.setEncoderBitrate (0);
        e.setEncoderBitrate (-5);
    });

    EXPECT_NEAR (defaultRate, 640.0, 120.0);   // 256 kbit/s
    EXPECT_NEAR (latest, 160.0, 50.0);         // 64 kbit/s: the later of two settings wins
    EXPECT_NEAR (ignored, 160.0, 50.0);        // 0 and negative change nothing
}

//==============================================================================
// Standby, with the audio road's clock driven by the test.
struct StandbyRecorder
{
    std::mutex lock;
    std::vector<bool> calls;

    void attach (AudioEngine& engine)
    {
        engine.onStandbyChanged = [this] (bool standby) {
            std::lock_guard<std::mutex> g (lock);
            calls.push_back (standby);
        };
    }
    std::vector<bool> get()
    {
        std::lock_guard<std::mutex> g (lock);
        return calls;
    }
};

void feedConstant (AudioEngine& engine, float value, int samples)
{
    juce::AudioBuffer<float> block (2, samples);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (block.getWritePointer (ch), value, samples);
    engine.processBlock (block);
    waitConsumed (engine);
}

// Makes sure the encoding thread has run a complete pass at the current (frozen) time: a pass
// that takes a block commits it before its standby test, so the second of two blocks read means
// the first one's pass has finished.
void settle (AudioEngine& engine)
{
    for (int round = 0; round < 2; ++round)
        feedConstant (engine, 0.0f, 1);
}

TEST (AudioEngineStandby, EnteredOnceAfterThirtyMinutesLeftAtOnceOnAudio)
{
    FakeClock clock;
    tvtest::LoggerCapture capture;
    AudioEngine engine;
    StandbyRecorder standby;
    standby.attach (engine);
    engine.prepareToPlay (48000.0, 512);
    settle (engine);

    // Silence and level exactly at the threshold never count as audio.
    feedConstant (engine, 0.0f, 4096);
    feedConstant (engine, 0.001f, 4096);

    clock.advanceSeconds (1799.0);   // a check runs (60 s since the last), 29:59 without audio
    settle (engine);
    EXPECT_TRUE (standby.get().empty());

    clock.advanceSeconds (30.0);     // 30:29, but the last check was only 30 s ago
    settle (engine);
    EXPECT_TRUE (standby.get().empty());

    clock.advanceSeconds (30.0);     // 30:59 and a check is due
    ASSERT_TRUE (waitFor ([&] { return ! standby.get().empty(); }, 2000));
    EXPECT_EQ (standby.get(), std::vector<bool> { true });
    EXPECT_TRUE (capture.contains ("[Torvel Vey] Auto-Standby: no audio for 30 min. RTP paused."));

    clock.advanceSeconds (600.0);    // more checks: still one report
    settle (engine);
    clock.advanceSeconds (600.0);
    settle (engine);
    EXPECT_EQ (standby.get(), std::vector<bool> { true });

    // At the threshold is still silence; just above it is audio, and standby ends at once.
    feedConstant (engine, 0.001f, 4096);
    settle (engine);
    EXPECT_EQ (standby.get(), std::vector<bool> { true });
    feedConstant (engine, 0.0011f, 4096);
    ASSERT_TRUE (waitFor ([&] { return standby.get().size() == 2; }, 2000));
    EXPECT_EQ (standby.get(), (std::vector<bool> { true, false }));
    EXPECT_TRUE (capture.contains ("[Torvel Vey] Resuming stream after standby."));

    // Audio keeps it out: 29 minutes later, with a check due, nothing changes.
    clock.advanceSeconds (29 * 60.0);
    settle (engine);
    EXPECT_EQ (standby.get().size(), 2u);
    engine.releaseResources();
}

TEST (AudioEngineStandby, NeverWithoutAHandler)
{
    FakeClock clock;
    tvtest::LoggerCapture capture;
    AudioEngine engine;
    engine.prepareToPlay (48000.0, 512);
    settle (engine);
    clock.advanceSeconds (3 * 3600.0);
    settle (engine);
    clock.advanceSeconds (61.0);
    settle (engine);
    engine.releaseResources();
    EXPECT_FALSE (capture.contains ("Auto-Standby"));
}

TEST (AudioEngineStandby, AudioInOneChannelCounts)
{
    FakeClock clock;
    AudioEngine engine;
    StandbyRecorder standby;
    standby.attach (engine);
    engine.prepareToPlay (48000.0, 512);
    settle (engine);
    clock.advanceSeconds (1790.0);
    settle (engine);

    // Left silent, right at 0.01: RMS over both channels is 0.00707, above the threshold.
    juce::AudioBuffer<float> block (2, 4096);
    block.clear();
    juce::FloatVectorOperations::fill (block.getWritePointer (1), 0.01f, 4096);
    engine.processBlock (block);
    waitConsumed (engine);
    clock.advanceSeconds (61.0);
    settle (engine);
    clock.advanceSeconds (61.0);
    settle (engine);
    EXPECT_TRUE (standby.get().empty());
    engine.releaseResources();
}
} // namespace
