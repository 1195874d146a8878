/*
 * Drives TorvelveyAudioProcessor through processBlock and checks the two outputs each block
 * produces: the host buffer, which passes through unchanged apart from an added beep, and the
 * stream copy the AudioEngine reads, with gain, mute, clamping and gain ramps applied. FakeClock
 * is advanced by hand to set the wall-clock time each block takes, which drives the
 * faster-than-realtime windows and the age of a beep request. StreamTap records what the engine
 * reads, and waitConsumed is called before releaseResources so the tap holds every block. Other
 * tests compare the vector sample pass with scalar arithmetic and cover invalid sample rates,
 * offline rendering, and an Opus decode of the encoded packets.
 */
#include "AudioTestUtil.h"
#include "TestUtil.h"

#include "core/StreamSamples.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

using namespace audiotest;

namespace
{
// Records every chunk the engine hands to onChunkRead, appending the left and right samples; the
// mutex guards both vectors, and tests take the same lock before reading them.
struct StreamTap
{
    std::mutex lock;
    std::vector<float> left, right;

    void attach (AudioEngine& engine)
    {
        // Assignment replaces any handler set earlier; the first argument is ignored.
        engine.onChunkRead = [this] (uint64_t, const float* l, const float* r, int n) {
            std::lock_guard<std::mutex> g (lock);
            left.insert (left.end(), l, l + n);
            right.insert (right.end(), r, r + n);
        };
    }
};

// Reports a position that carries only the recording flag, or no position at all when hasPosition
// is false, to steer the beep rules.
class TestPlayHead : public juce::AudioPlayHead
{
public:
    bool recording = false;
    bool hasPosition = true;

    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! hasPosition)
            return {};
        PositionInfo info;
        info.setIsRecording (recording);
        return info;
    }
};

//==============================================================================
TEST (ProcessorAudioPath, ScratchBufferSizing)
{
    TorvelveyAudioProcessor processor;
    struct Case { int block; int samples; };
    // The scratch buffer never has fewer than 8192 samples and grows to the block size above that,
    // so block sizes 0, 64 and 512 all get 8192 while 16384 gets 16384.
    const Case cases[] = { { 512, 8192 }, { 8192, 8192 }, { 16384, 16384 }, { 0, 8192 }, { 64, 8192 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.block);
        processor.prepareToPlay (48000.0, c.block);
        EXPECT_EQ (processor.scratchBuffer.getNumChannels(), 2);
        EXPECT_EQ (processor.scratchBuffer.getNumSamples(), c.samples);
    }
    processor.releaseResources();
}

TEST (ProcessorAudioPath, StreamingGainRule)
{
    TorvelveyAudioProcessor processor;
    const float inf = std::numeric_limits<float>::infinity();
    struct Case { float in; float db; float linear; };
    const Case cases[] = {
        { 0.0f, 0.0f, 1.0f },
        { -6.0f, -6.0f, std::pow (10.0f, -6.0f / 20.0f) },
        { -58.9f, -58.9f, std::pow (10.0f, -58.9f / 20.0f) },
        { -59.0f, -59.0f, 0.0f },
        { -100.0f, -60.0f, 0.0f },
        { 12.0f, 12.0f, std::pow (10.0f, 12.0f / 20.0f) },
        { 20.0f, 12.0f, std::pow (10.0f, 12.0f / 20.0f) },
        // Not a number or infinite: treated as 0 dB rather than streaming garbage or silence.
        { std::numeric_limits<float>::quiet_NaN(), 0.0f, 1.0f },
        { inf, 0.0f, 1.0f },
        { -inf, 0.0f, 1.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.in);
        processor.setStreamingGain (c.in);
        EXPECT_FLOAT_EQ (processor.streamingGainDb.load(), c.db);
        EXPECT_FLOAT_EQ (processor.streamingGainLinear.load(), c.linear);
    }
}

// Any int is stored and read back as given, including a negative bitrate.
TEST (ProcessorAudioPath, BitrateGoesToTheEngineUnchecked)
{
    TorvelveyAudioProcessor processor;
    processor.setEncoderBitrate (128000);
    EXPECT_EQ (processor.getEncoderBitrate(), 128000);
    processor.setEncoderBitrate (-3);
    EXPECT_EQ (processor.getEncoderBitrate(), -3);
}

//==============================================================================
// The one pass that makes the stream copy (AVX steps of sixteen, SSE2 steps of eight, a scalar
// tail): every variant this processor runs gives the same samples and peak as sample-by-sample
// arithmetic, for every length around the vector steps and with the awkward values at every place
// in the block. `process` is the one the plug-in uses.
namespace
{
// One variant of the stream pass: it reads n samples from in, writes to out (which may be null),
// applies gain and mute, and returns a peak.
struct StreamPass
{
    const char* name;
    float (*run) (const float*, float*, int, float, bool);
};

// process and portable are always listed; sse2 only when built with it, and avx only when built
// with it and hasAvx reports support at run time.
std::vector<StreamPass> streamPasses()
{
    std::vector<StreamPass> passes { { "process", &tv::stream::process }, { "portable", &tv::stream::processPortable } };
#if defined(TV_STREAM_HAS_SSE2)
    passes.push_back ({ "sse2", &tv::stream::processSse2 });
#endif
#if defined(TV_STREAM_HAS_AVX)
    if (tv::stream::hasAvx())
        passes.push_back ({ "avx", &tv::stream::processAvx });
#endif
    return passes;
}
} // namespace

// n runs to 53 (three AVX steps of 16 plus 5) so every remainder of the 16- and 8-sample steps is
// covered; at moves in steps of 3 and std::max (n, 1) still runs n = 0 once with nothing to
// replace.
TEST (StreamSamples, VectorPassMatchesTheScalarRuleAtEveryLengthAndPlace)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float big = std::numeric_limits<float>::max();
    const float awkward[] = { nan, inf, -inf, 1.5f, -3.0f, big, -0.0f, 1.0e-40f, 0.75f };
    const float gains[] = { 1.0f, 0.5f, 3.98f, 0.0f };
    for (const auto& pass : streamPasses())
        for (int n = 0; n <= 53; ++n)
            for (float special : awkward)
                for (int at = 0; at < std::max (n, 1); at += 3)
                    for (float gain : gains)
                        for (bool mute : { false, true })
                        {
                            // out has one extra slot preset to 7 so a write past n is caught.
                            std::vector<float> in ((size_t) n), out ((size_t) n + 1, 7.0f);
                            for (int i = 0; i < n; ++i)
                                in[(size_t) i] = 0.4f * (float) std::sin (0.7 * (i + 1)) * (i % 2 == 0 ? 1.0f : -1.0f);
                            if (n > 0)
                                in[(size_t) at] = special;

                            // The expected peak is the largest absolute finite input, taken before
                            // gain and mute, so NaN and infinities never count.
                            float wantPeak = 0.0f;
                            for (int i = 0; i < n; ++i)
                                if (std::isfinite (in[(size_t) i]))
                                    wantPeak = std::max (wantPeak, std::abs (in[(size_t) i]));
                            // ASSERT_EQ on floats demands the exact same bits as the scalar rule,
                            // not just a close value.
                            const float peak = pass.run (in.data(), out.data(), n, gain, mute);
                            ASSERT_EQ (peak, wantPeak) << pass.name << " " << n << " at " << at << " special " << special;
                            for (int i = 0; i < n; ++i)
                            {
                                const float y = in[(size_t) i] * gain;
                                // Muted or non-finite products give 0, and everything else is
                                // clamped to full scale: max times 3.98 overflows to infinity and
                                // gives 0, max times 0.5 stays finite and gives 1, and infinity
                                // times gain 0 is NaN and gives 0.
                                const float want = mute || ! std::isfinite (y) ? 0.0f : juce::jlimit (-1.0f, 1.0f, y);
                                ASSERT_EQ (out[(size_t) i], want) << pass.name << " " << n << " sample " << i << " special " << special;
                            }
                            ASSERT_EQ (out[(size_t) n], 7.0f) << pass.name << ": nothing written past the end";
                            // With a null output the pass still returns the same peak.
                            ASSERT_EQ (pass.run (in.data(), nullptr, n, gain, mute), wantPeak) << pass.name;
                        }
}

//==============================================================================
// The stream copy: what the engine receives against what the host hears.
struct CopyCase
{
    const char* name;
    int channels;
    int samples;      // longer than the 8192-sample scratch buffer for some
    float gainDb;
    bool mute;
    bool hostCleared;
};

// Each case runs one block through a fresh processor; gain and mute are set before prepareToPlay,
// and the test expects the target level from the first sample.
class StreamCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P (StreamCopy, GainAndMuteApplyToTheCopyOnly)
{
    const auto& c = GetParam();
    FakeClock clock;
    TorvelveyAudioProcessor processor;
    StreamTap tap;
    tap.attach (*processor.audioEngine);
    processor.setStreamingGain (c.gainDb);
    processor.muted = c.mute;
    processor.prepareToPlay (48000.0, 512);

    // The channels get different frequencies, and channel 1 is inverted, so a swapped or reused
    // channel shows in the comparison.
    juce::AudioBuffer<float> buffer (c.channels, c.samples);
    for (int ch = 0; ch < c.channels; ++ch)
        for (int i = 0; i < c.samples; ++i)
            buffer.setSample (ch, i, 0.5f * (float) std::sin (0.01 * (i + 1) * (ch + 1)) * (ch == 1 ? -1.0f : 1.0f));
    if (c.hostCleared)
        buffer.clear();
    const juce::AudioBuffer<float> original (buffer);

    juce::MidiBuffer midi;
    // The clock moves by exactly the block's duration, keeping wall-clock time in step with the
    // audio.
    clock.advanceSeconds (c.samples / 48000.0);
    processor.processBlock (buffer, midi);
    // Waits for the engine to read the block so the tap holds all of it before resources are
    // released and the sizes are checked.
    ASSERT_TRUE (waitConsumed (*processor.audioEngine));
    processor.releaseResources();

    // The host's audio passes through untouched.
    for (int ch = 0; ch < c.channels; ++ch)
        for (int i = 0; i < c.samples; ++i)
            ASSERT_EQ (buffer.getSample (ch, i), original.getSample (ch, i)) << ch << "/" << i;

    const float gain = processor.streamingGainLinear.load();
    // A mono block feeds channel 0 to both sides of the stream; channels beyond the second are
    // left out of the copy.
    const int rightSource = c.channels > 1 ? 1 : 0;
    ASSERT_EQ (tap.left.size(), (size_t) c.samples);
    // Peaks are taken from the gained samples before the clamp, so a 12 dB boost of 0.5 reads
    // about 1.99 while the stream holds 1.
    float peakL = 0.0f, peakR = 0.0f;
    for (int i = 0; i < c.samples; ++i)
    {
        const float l = original.getSample (0, i) * gain;
        const float r = original.getSample (rightSource, i) * gain;
        peakL = std::max (peakL, std::abs (l));
        peakR = std::max (peakR, std::abs (r));
        // The engine keeps the stream inside full scale; the read-outs show the level before that.
        ASSERT_FLOAT_EQ (tap.left[(size_t) i], c.mute ? 0.0f : juce::jlimit (-1.0f, 1.0f, l)) << i;
        ASSERT_FLOAT_EQ (tap.right[(size_t) i], c.mute ? 0.0f : juce::jlimit (-1.0f, 1.0f, r)) << i;
    }
    // Read-outs: after gain, before mute, over the whole block.
    EXPECT_FLOAT_EQ (processor.blockPeakL.load(), peakL);
    EXPECT_FLOAT_EQ (processor.blockPeakR.load(), peakR);
    // Mono takes both peaks from channel 0, so they must agree.
    if (c.channels == 1)
    {
        EXPECT_EQ (processor.blockPeakL.load(), processor.blockPeakR.load());
    }
}

// 333 is no multiple of the vector steps, and 20000 and 17000 exceed the 8192-sample scratch
// buffer.
INSTANTIATE_TEST_SUITE_P (
    Table, StreamCopy,
    ::testing::Values (CopyCase { "stereo_unity", 2, 512, 0.0f, false, false },
                       CopyCase { "stereo_gain", 2, 512, -6.0f, false, false },
                       CopyCase { "stereo_boost", 2, 333, 12.0f, false, false },
                       CopyCase { "stereo_mute", 2, 512, 0.0f, true, false },
                       CopyCase { "gain_minus_59_is_silence", 2, 512, -59.0f, false, false },
                       CopyCase { "mono", 1, 700, -3.0f, false, false },
                       CopyCase { "host_buffer_flagged_clear", 2, 256, 0.0f, false, true },
                       // Longer than the scratch buffer, and more than two channels: still gain and mute.
                       CopyCase { "long_block_gain", 2, 20000, -6.0f, false, false },
                       CopyCase { "long_block_mute", 2, 20000, 0.0f, true, false },
                       CopyCase { "four_channels_gain", 4, 1024, -6.0f, false, false },
                       CopyCase { "four_channels_long_mute", 4, 17000, -6.0f, true, false }),
    [] (const auto& info) { return std::string (info.param.name); });

// Mute and gain changes ramp in the stream copy: a 1 kHz sine at -6 dBFS (its own largest step
// 0.065) never steps more than 0.1 between two samples, whatever the block size; a muted or
// -59 dB stream is exact silence once the ramp is over; the host's audio stays bit-exact.
TEST (ProcessorAudioPath, MuteAndGainChangesRampWithoutClicks)
{
    // Block sizes from 64 to 4096 check that the ramp behaves the same whether it spans many
    // blocks or fits inside one.
    for (int block : { 64, 512, 4096 })
    {
        SCOPED_TRACE (block);
        FakeClock clock;
        TorvelveyAudioProcessor processor;
        StreamTap tap;
        tap.attach (*processor.audioEngine);
        processor.prepareToPlay (48000.0, block);

        struct Change { int atBlock; std::function<void()> apply; };
        // 4800 / block gives 75 blocks of 64 or 9 blocks of 512; for 4096 it gives 1, so the floor
        // of 2 still leaves 8192 samples per step.
        const int blocksPerStep = std::max (2, 4800 / block);   // 0.1 s or more between changes
        // Step 0 runs unchanged and steps 1 to 7 each start with one change; steps 1, 5 (-59 dB is
        // linear 0) and 7 are silent.
        const std::vector<Change> changes = {
            { 1, [&] { processor.muted = true; } },
            { 2, [&] { processor.muted = false; } },
            { 3, [&] { processor.setStreamingGain (-20.0f); } },
            { 4, [&] { processor.setStreamingGain (0.0f); } },
            { 5, [&] { processor.setStreamingGain (-59.0f); } },
            { 6, [&] { processor.setStreamingGain (-6.0f); } },
            { 7, [&] { processor.muted = true; processor.setStreamingGain (0.0f); } },
        };
        const int steps = 8;
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        int64_t at = 0;
        std::vector<std::pair<int64_t, int64_t>> silentSpans;   // [from, to) that must be exact zeros
        for (int step = 0; step < steps; ++step)
        {
            for (const auto& c : changes)
                if (c.atBlock == step)
                    c.apply();
            // Read after the change so the span matches the settings for the whole step.
            const bool silent = processor.muted.load() || processor.streamingGainLinear.load() == 0.0f;
            if (silent)
                silentSpans.push_back ({ at + 48000 / 200 + block, at + (int64_t) blocksPerStep * block });
            for (int b = 0; b < blocksPerStep; ++b)
            {
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < block; ++i)
                        buffer.setSample (ch, i, 0.5f * (float) std::sin (2.0 * M_PI * 1000.0 * (double) (at + i) / 48000.0));
                const juce::AudioBuffer<float> original (buffer);
                clock.advanceSeconds (block / 48000.0);
                processor.processBlock (buffer, midi);
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < block; ++i)
                        ASSERT_EQ (buffer.getSample (ch, i), original.getSample (ch, i)) << "host audio changed";
                at += block;
            }
        }
        ASSERT_TRUE (waitConsumed (*processor.audioEngine));
        processor.releaseResources();

        std::lock_guard<std::mutex> g (tap.lock);
        // The tap must hold exactly as many samples as were fed in.
        ASSERT_EQ ((int64_t) tap.left.size(), at);
        float largestStep = 0.0f;
        // The largest step between neighbouring samples on either channel is taken over the whole
        // run, including every change.
        for (size_t i = 1; i < tap.left.size(); ++i)
        {
            largestStep = std::max (largestStep, std::abs (tap.left[i] - tap.left[i - 1]));
            largestStep = std::max (largestStep, std::abs (tap.right[i] - tap.right[i - 1]));
        }
        EXPECT_LE (largestStep, 0.1f);
        for (const auto& [from, to] : silentSpans)
            for (int64_t i = from; i < to; ++i)
            {
                ASSERT_EQ (tap.left[(size_t) i], 0.0f) << "sample " << i;
                ASSERT_EQ (tap.right[(size_t) i], 0.0f) << "sample " << i;
            }
    }
}

// With non-realtime set, the block reaches neither the engine nor the read-outs, and the host
// audio stays as it was.
TEST (ProcessorAudioPath, OfflineRenderingPassesAudioOnly)
{
    FakeClock clock;
    TorvelveyAudioProcessor processor;
    processor.prepareToPlay (48000.0, 512);
    processor.setNonRealtime (true);

    juce::AudioBuffer<float> buffer (2, 512);
    for (int i = 0; i < 512; ++i)
    {
        buffer.setSample (0, i, 0.4f);
        buffer.setSample (1, i, -0.4f);
    }
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
    EXPECT_EQ (processor.audioEngine->getWritePosition(), 0u);
    EXPECT_EQ (processor.blockPeakL.load(), 0.0f);
    EXPECT_EQ (buffer.getSample (0, 100), 0.4f);

    processor.setNonRealtime (false);
    processor.processBlock (buffer, midi);
    // The write position counts samples, so one realtime block of 512 moves it to 512.
    EXPECT_EQ (processor.audioEngine->getWritePosition(), 512u);
    EXPECT_FLOAT_EQ (processor.blockPeakL.load(), 0.4f);
    processor.releaseResources();
}

TEST (ProcessorAudioPath, InvalidSampleRateKeepsPassThroughAndStaysStopped)
{
    // Zero, negative, NaN and infinite rates are all refused.
    const double rates[] = { 0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity() };
    for (double rate : rates)
    {
        SCOPED_TRACE (rate);
        FakeClock clock;
        tvtest::LoggerCapture capture;
        TorvelveyAudioProcessor processor;
        processor.prepareToPlay (rate, 512);
        EXPECT_FALSE (processor.audioEngine->isRunning());
        EXPECT_TRUE (capture.contains ("AudioEngine: invalid sample rate")) << capture.lines().joinIntoString ("\n");

        // A beep is requested, yet the cleared buffer must stay silent because no tone can be made
        // without a rate.
        processor.beepRequestedAtMs = clock.nowMs();
        juce::AudioBuffer<float> buffer (2, 512);
        buffer.clear();
        juce::MidiBuffer midi;
        processor.processBlock (buffer, midi);
        EXPECT_EQ (buffer.getMagnitude (0, 512), 0.0f) << "no beep without a usable rate";
        // No speed ratio is measured either.
        EXPECT_EQ (processor.speedRatioX10.load(), 0);
    }
}

//==============================================================================
// Speed windows, each block being one 0.1 s window: its wall-clock time decides the ratio.
TEST (ProcessorSpeedWindows, FiveFastWindowsLatchTwoSlowRelease)
{
    // Blocks of 4800 samples at 48 kHz are 0.1 s of audio, so the ratio is 0.1 divided by the wall
    // time: 0.05 s gives 2.0 and 0.1 s gives 1.0.
    FakeClock clock;
    TorvelveyAudioProcessor processor;
    processor.prepareToPlay (48000.0, 4800);
    juce::AudioBuffer<float> buffer (2, 4800);
    juce::MidiBuffer midi;

    // The first window opens at its own block, so it always reads as fast.
    auto window = [&] (double wallSeconds) {
        clock.advanceSeconds (wallSeconds);
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 0.1f, 4800);
        processor.processBlock (buffer, midi);
    };
    const double fast = 0.05, slow = 0.1;

    // Five consecutive fast windows latch faster-than-realtime; four are not enough.
    for (int i = 0; i < 4; ++i)
        window (fast);
    EXPECT_FALSE (processor.fasterThanRealtime.load());
    window (slow);   // four fast then one slow: the count starts over
    EXPECT_FALSE (processor.fasterThanRealtime.load());
    EXPECT_EQ (processor.speedRatioX10.load(), 10);

    for (int i = 0; i < 4; ++i)
        window (fast);
    EXPECT_FALSE (processor.fasterThanRealtime.load());
    EXPECT_EQ (processor.speedRatioX10.load(), 20) << "a ratio of exactly 2.0 counts as fast";
    // The write position is taken before the latching window so the test can show that window
    // streams nothing.
    const auto writtenBefore = processor.audioEngine->getWritePosition();
    window (fast);   // the fifth consecutive fast window
    EXPECT_TRUE (processor.fasterThanRealtime.load());
    EXPECT_EQ (processor.audioEngine->getWritePosition(), writtenBefore) << "nothing is streamed once latched";

    // Two consecutive slow windows release the latch, and any fast window in between restarts that
    // count.
    window (slow);
    EXPECT_TRUE (processor.fasterThanRealtime.load());
    window (fast);   // a fast window in between resets the slow count
    window (slow);
    EXPECT_TRUE (processor.fasterThanRealtime.load());
    window (slow);
    EXPECT_FALSE (processor.fasterThanRealtime.load());

    // 0.1 s of audio over 0.03 s is a ratio of about 3.33, shown as 33.
    window (0.03);
    EXPECT_EQ (processor.speedRatioX10.load(), 33);
    processor.releaseResources();
}

TEST (ProcessorSpeedWindows, PausedHostRestartsTheWindow)
{
    // Blocks of 2400 samples at 48 kHz are 50 ms of audio.
    FakeClock clock;
    TorvelveyAudioProcessor processor;
    processor.prepareToPlay (48000.0, 2400);
    juce::AudioBuffer<float> buffer (2, 2400);
    buffer.clear();
    juce::MidiBuffer midi;

    processor.processBlock (buffer, midi);    // 50 ms, the window opens
    clock.advanceSeconds (5.0);               // the host stopped calling
    processor.processBlock (buffer, midi);    // restarts the window instead of closing it as slow
    // The window has not closed yet, so the ratio still reads 0.
    EXPECT_EQ (processor.speedRatioX10.load(), 0);
    clock.advanceSeconds (0.045);
    processor.processBlock (buffer, midi);    // 0.1 s of audio over 0.045 s since the restart
    // The restarting block's audio counts, so two blocks (0.1 s) over 0.045 s give about 2.22,
    // shown as 22.
    EXPECT_EQ (processor.speedRatioX10.load(), 22);
    processor.releaseResources();
}

//==============================================================================
// Beep.
struct BeepRun
{
    std::vector<float> out0, out1;
};

// Runs blocks of host silence, moving the clock by each block's duration, and returns what the
// processor left in channels 0 and 1 for every block, one after another.
BeepRun runBlocks (TorvelveyAudioProcessor& processor, FakeClock& clock, double rate, int blocks, int blockSize)
{
    BeepRun run;
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    for (int b = 0; b < blocks; ++b)
    {
        buffer.clear();
        clock.advanceSeconds (blockSize / rate);
        processor.processBlock (buffer, midi);
        for (int i = 0; i < blockSize; ++i)
        {
            run.out0.push_back (buffer.getSample (0, i));
            run.out1.push_back (buffer.getSample (1, i));
        }
    }
    return run;
}

TEST (ProcessorBeep, LengthTonesAndLevel)
{
    struct Case { double rate; int total; };
    // The beep lasts 0.18 s: 0.18 × 44100 = 7938, 0.18 × 48000 = 8640 and 0.18 × 96000 = 17280
    // samples.
    const Case cases[] = { { 44100.0, 7938 }, { 48000.0, 8640 }, { 96000.0, 17280 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        FakeClock clock;
        TorvelveyAudioProcessor processor;
        StreamTap tap;
        tap.attach (*processor.audioEngine);
        processor.prepareToPlay (c.rate, 1000);

        processor.beepRequestedAtMs = clock.nowMs();
        auto run = runBlocks (processor, clock, c.rate, 1, 1000);
        // The first 1000-sample block plays the start of the beep, so total minus 1000 samples
        // remain.
        EXPECT_EQ (processor.beepTotalSamples, c.total);
        EXPECT_EQ (processor.beepSamplesRemaining.load(), c.total - 1000);
        EXPECT_EQ (processor.beepRequestedAtMs.load(), 0) << "the request is taken";

        // Two extra blocks run past the end of the beep: at 48 kHz that is 8 + 2 = 10 more blocks,
        // 11000 samples in all, leaving 2360 samples after the beep to check for silence.
        const int blocks = c.total / 1000 + 2;
        auto rest = runBlocks (processor, clock, c.rate, blocks, 1000);
        run.out0.insert (run.out0.end(), rest.out0.begin(), rest.out0.end());
        run.out1.insert (run.out1.end(), rest.out1.begin(), rest.out1.end());
        EXPECT_EQ (processor.beepSamplesRemaining.load(), 0);

        // Sound exactly within the beep's samples, on both channels, peaking at 0.25.
        const size_t total = (size_t) c.total;
        // Nothing after the beep's last sample, while its final 50 samples still sound.
        EXPECT_EQ (peakOf (run.out0, total, run.out0.size() - total), 0.0f);
        EXPECT_GT (peakOf (run.out0, total - 50, 50), 0.0f);
        EXPECT_EQ (run.out0, run.out1);
        const float peak = peakOf (run.out0, 0, total);
        EXPECT_LE (peak, 0.25f);
        EXPECT_GT (peak, 0.24f);

        // Sample for sample: envelope x 0.25 x sin of a phase that advances by 2 pi f / rate.
        {
            // The first half is 880 Hz and the second half, the rest of the samples, is 1320 Hz.
            const int halfLen = c.total / 2;
            double phase = 0.0;
            float worst = 0.0f;
            for (int pos = 0; pos < c.total; ++pos)
            {
                const bool first = pos < halfLen;
                const int start = first ? 0 : halfLen;
                const int length = first ? halfLen : c.total - halfLen;
                const double t = (double) (pos - start) / length;
                // Each half rises linearly over its first 5 %, holds at full level to 35 %, then
                // falls on a squared curve over the last 65 %, reaching 0 at its end.
                const double env = t < 0.05 ? t / 0.05 : (t < 0.35 ? 1.0 : ((1.0 - t) / 0.65) * ((1.0 - t) / 0.65));
                // The phase advances before each sample and is not reset between halves, so the
                // first sample is sin (2 pi f / rate) and the tone changes without a jump.
                phase += 2.0 * M_PI * (first ? 880.0 : 1320.0) / c.rate;
                const auto want = (float) (env * 0.25 * std::sin (phase));
                worst = std::max (worst, std::abs (run.out0[(size_t) pos] - want));
            }
            EXPECT_LT (worst, 1.0e-6f);
        }

        const size_t half = total / 2;
        EXPECT_NEAR (dominantFrequency (run.out0, 0, half, c.rate), 880.0, 15.0);
        EXPECT_NEAR (dominantFrequency (run.out0, half, total - half, c.rate), 1320.0, 15.0);

        // Never in the stream: the engine got the silent copy.
        ASSERT_TRUE (waitConsumed (*processor.audioEngine));
        processor.releaseResources();
        std::lock_guard<std::mutex> g (tap.lock);
        EXPECT_EQ (peakOf (tap.left, 0, tap.left.size()), 0.0f);
        EXPECT_EQ (peakOf (tap.right, 0, tap.right.size()), 0.0f);
    }
}

TEST (ProcessorBeep, RequestAgeRecordingAndOffline)
{
    struct Case
    {
        const char* name;
        int64_t ageMs;
        bool recording;
        bool hasPosition;
        bool plays;
    };
    // A request up to 2000 ms old plays and 2001 ms is dropped; while recording it is dropped;
    // with no position reported it plays.
    const Case cases[] = {
        { "fresh", 0, false, true, true },
        { "age_2000_plays", 2000, false, true, true },
        { "age_2001_dropped", 2001, false, true, false },
        { "recording_dropped", 0, true, true, false },
        { "no_position_plays", 0, false, false, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        FakeClock clock;
        TorvelveyAudioProcessor processor;
        TestPlayHead playHead;
        playHead.recording = c.recording;
        playHead.hasPosition = c.hasPosition;
        processor.setPlayHead (&playHead);
        processor.prepareToPlay (44100.0, 512);

        processor.beepRequestedAtMs = clock.nowMs() - c.ageMs;
        juce::AudioBuffer<float> buffer (2, 512);
        buffer.clear();
        juce::MidiBuffer midi;
        processor.processBlock (buffer, midi);

        // In every case the request is taken, whether or not it plays.
        EXPECT_EQ (processor.beepRequestedAtMs.load(), 0);
        EXPECT_EQ (processor.beepSamplesRemaining.load() > 0, c.plays);
        EXPECT_EQ (buffer.getMagnitude (0, 512) > 0.0f, c.plays);
        processor.setPlayHead (nullptr);
        processor.releaseResources();
    }
}

TEST (ProcessorBeep, HeldWhileOfflineThenJudged)
{
    for (const bool staleByThen : { false, true })
    {
        SCOPED_TRACE (staleByThen);
        FakeClock clock;
        TorvelveyAudioProcessor processor;
        processor.prepareToPlay (48000.0, 512);
        processor.setNonRealtime (true);
        processor.beepRequestedAtMs = clock.nowMs();

        // Twenty offline blocks of 512 move the clock by about 0.213 s, and the request is neither
        // taken nor played.
        auto offline = runBlocks (processor, clock, 48000.0, 20, 512);
        EXPECT_EQ (peakOf (offline.out0, 0, offline.out0.size()), 0.0f);
        EXPECT_NE (processor.beepRequestedAtMs.load(), 0) << "the request waits";

        // The request's age reaches about 1.21 s or 2.71 s, under or over the 2000 ms limit
        // checked in the previous test.
        clock.advanceSeconds (staleByThen ? 2.5 : 1.0);
        processor.setNonRealtime (false);
        auto live = runBlocks (processor, clock, 48000.0, 1, 512);
        EXPECT_EQ (processor.beepRequestedAtMs.load(), 0);
        EXPECT_EQ (peakOf (live.out0, 0, 512) > 0.0f, ! staleByThen);
        processor.releaseResources();
    }
}

TEST (ProcessorBeep, NewRequestRestartsAndAddsToHostAudioWithClamp)
{
    FakeClock clock;
    TorvelveyAudioProcessor processor;
    processor.prepareToPlay (48000.0, 512);

    processor.beepRequestedAtMs = clock.nowMs();
    runBlocks (processor, clock, 48000.0, 4, 512);
    // Four blocks of 512 leave 8640 - 2048 = 6592 samples.
    EXPECT_EQ (processor.beepSamplesRemaining.load(), 8640 - 4 * 512);
    // A new request while the beep plays starts it again from its full 8640 samples.
    processor.beepRequestedAtMs = clock.nowMs();
    runBlocks (processor, clock, 48000.0, 1, 512);
    EXPECT_EQ (processor.beepSamplesRemaining.load(), 8640 - 512);

    // Loud host audio: beep added, result kept inside full scale.
    juce::AudioBuffer<float> buffer (2, 4096);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 0.95f, 4096);
    juce::MidiBuffer midi;
    // Roughly 8128 samples still remain, so the beep covers the whole 4096-sample block; added to
    // 0.95 its positive part is held at 1.0 and its negative part drops below 0.95.
    processor.processBlock (buffer, midi);
    EXPECT_EQ (buffer.getMagnitude (0, 4096), 1.0f);
    EXPECT_LT (buffer.findMinMax (0, 0, 4096).getStart(), 0.95f);
    processor.releaseResources();
}

//==============================================================================
// Round trip through libopus: what the listener would decode.
struct RoundTripCase
{
    const char* name;
    double rate;
    int channels;
    float gainDb;
    bool mute;
};

// Runs two seconds of two sines (1000 Hz left, 1500 Hz right) through the processor and decodes
// the encoded packets with libopus.
class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P (RoundTrip, DecodesToTheSameTones)
{
    const auto& c = GetParam();
    QuietLogger quiet;
    FakeClock clock;
    TorvelveyAudioProcessor processor;
    processor.setStreamingGain (c.gainDb);
    processor.muted = c.mute;
    processor.prepareToPlay (c.rate, 512);

    const float amplitude = 0.5f;
    const double seconds = 2.0;
    auto run = streamThrough (processor, clock, c.rate, c.channels, seconds, twoSines (c.rate, 1000.0, 1500.0, amplitude));
    processor.releaseResources();

    ASSERT_FALSE (run.packets.empty());
    for (size_t i = 0; i < run.packets.size(); ++i)
    {
        // Sequence numbers start at 0 with no gaps; every packet is 48 kHz stereo holding 960
        // samples (20 ms) at any input rate or channel count.
        ASSERT_EQ (run.packets[i].sequence, (uint32_t) i) << "consecutive from 0";
        ASSERT_EQ (run.packets[i].sampleRate, 48000);
        ASSERT_EQ (run.packets[i].channels, 2);
        ASSERT_EQ (opus_packet_get_nb_samples (run.packets[i].data.data(), (opus_int32) run.packets[i].data.size(), 48000), 960);
    }

    const auto decoded = decodePackets (run.packets);
    ASSERT_FALSE (decoded.decodeFailed);
    for (int n : decoded.samplesPerPacket)
        ASSERT_EQ (n, 960);

    // Duration: input x 48000 / rate, within two frames.
    const double expected = (double) run.inputSamples * 48000.0 / c.rate;
    EXPECT_NEAR ((double) decoded.left.size(), expected, 2 * 960.0);

    const size_t start = 312 + 4800;   // past the codec's look-ahead and the first frames
    const size_t length = 65536;
    ASSERT_GT (decoded.left.size(), start + length);

    const float gain = processor.streamingGainLinear.load();
    // -59 dB gives a linear gain of 0, so it is checked like mute.
    if (c.mute || gain == 0.0f)
    {
        EXPECT_LT (peakOf (decoded.left, 0, decoded.left.size()), 1.0e-3f);
        EXPECT_LT (peakOf (decoded.right, 0, decoded.right.size()), 1.0e-3f);
        // Read-outs are taken after the gain and before the mute.
        EXPECT_NEAR (run.maxPeakL, amplitude * gain, 0.01f);
        return;
    }

    // A mono input sends its one 1000 Hz channel to both sides.
    const double rightHz = c.channels == 1 ? 1000.0 : 1500.0;
    EXPECT_NEAR (dominantFrequency (decoded.left, start, length, 48000.0), 1000.0, 1.0);
    EXPECT_NEAR (dominantFrequency (decoded.right, start, length, 48000.0), rightHz, 1.0);

    // A sine of peak A has an RMS of A / sqrt 2; at 0 dB that is 0.5 / 1.414 ≈ 0.354, about -9 dB.
    const double wantDb = toDb (amplitude * gain / std::sqrt (2.0));
    EXPECT_NEAR (toDb (rmsOf (decoded.left, start, length)), wantDb, 0.5);
    EXPECT_NEAR (toDb (rmsOf (decoded.right, start, length)), wantDb, 0.5);
    EXPECT_NEAR (run.maxPeakL, amplitude * gain, 0.01f);
}

INSTANTIATE_TEST_SUITE_P (
    Acceptance, RoundTrip,
    ::testing::Values (RoundTripCase { "r44100", 44100.0, 2, 0.0f, false },
                       RoundTripCase { "r48000", 48000.0, 2, 0.0f, false },
                       RoundTripCase { "r88200", 88200.0, 2, 0.0f, false },
                       RoundTripCase { "r96000", 96000.0, 2, 0.0f, false },
                       RoundTripCase { "r192000", 192000.0, 2, 0.0f, false },
                       RoundTripCase { "mono_44100", 44100.0, 1, 0.0f, false },
                       RoundTripCase { "mono_48000", 48000.0, 1, 0.0f, false },
                       RoundTripCase { "gain_minus_6", 48000.0, 2, -6.0f, false },
                       RoundTripCase { "gain_minus_6_at_44100", 44100.0, 2, -6.0f, false },
                       RoundTripCase { "gain_minus_59_silent", 48000.0, 2, -59.0f, false },
                       RoundTripCase { "mute_silent", 48000.0, 2, 0.0f, true },
                       RoundTripCase { "mute_silent_at_96000", 96000.0, 2, -6.0f, true }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (ProcessorAudioPath, DestroyedWhileRunningStopsTheThreadAndFreesQueuedPackets)
{
    FakeClock clock;
    auto processor = std::make_unique<TorvelveyAudioProcessor>();
    processor->prepareToPlay (48000.0, 512);
    juce::AudioBuffer<float> buffer (2, 960);
    juce::MidiBuffer midi;
    // Seventy blocks of 960 samples, each given exactly 20 ms of wall time, keep the ratio at 1 so
    // nothing latches; the level cycles through 0, 0.1 and 0.2.
    for (int f = 0; f < 70; ++f)
    {
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 0.1f * (float) (f % 3), 960);
        clock.advanceSeconds (0.02);
        processor->processBlock (buffer, midi);
        ASSERT_TRUE (waitConsumed (*processor->audioEngine));
    }
    // Waits until at least 63 packets have been encoded, so the engine is running with encoded
    // packets when the processor is destroyed.
    ASSERT_TRUE (waitFor ([&] { return processor->audioEngine->getPacketsEncoded() >= 63; }, 5000));
    EXPECT_TRUE (processor->audioEngine->isRunning());
    processor.reset();   // no releaseResources: the destructor stops the thread, deletes the packets
}
} // namespace
