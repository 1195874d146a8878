/*
 * Tests of tv::OpusEncoder's contracts: what initialize, encode and setBitrate return, the error
 * code each writes through its optional pointer, frame size, log output, packet numbering and
 * packet size against bitrate. A parameter table runs initialisation over rates and channel counts
 * while tvtest::LoggerCapture records log lines. The encode tests feed interleaved stereo frames
 * built by sineFrame and check that only a complete 1920-sample frame is accepted. They also check
 * that sequence numbers start at 0 and begin again after each successful initialise.
 */
#include "core/OpusEncoder.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using tv::OpusEncoderError;

namespace
{
// Matches text anywhere in a line, so a tag in front of it doesn't stop a match.
int linesContaining (const tvtest::LoggerCapture& capture, const juce::String& text)
{
    int n = 0;
    for (const auto& line : capture.lines())
        if (line.contains (text))
            ++n;
    return n;
}

// When logText is null the content check is skipped and only the number of matching lines is
// compared.
struct InitCase
{
    const char* name;
    int rate;
    int channels;
    bool ok;
    OpusEncoderError error;
    int frameSize;
    int logLines;   // lines starting with "Opus encoder" that the call writes
    const char* logText;
};

class EncoderInit : public ::testing::TestWithParam<InitCase> {};

TEST_P (EncoderInit, ReportsAndLogs)
{
    const auto& c = GetParam();
    tvtest::LoggerCapture capture;
    tv::OpusEncoder encoder;
    // Seeded with a code that no case expects, so the test also proves initialize writes the error
    // on success.
    auto error = OpusEncoderError::EncodeFailed;

    EXPECT_EQ (encoder.initialize (c.rate, c.channels, &error), c.ok);
    EXPECT_EQ (error, c.error);
    EXPECT_EQ (encoder.isInitialized(), c.ok);
    EXPECT_EQ (encoder.getFrameSize(), c.frameSize);
    EXPECT_EQ (linesContaining (capture, "Opus encoder"), c.logLines) << capture.lines().joinIntoString ("\n");
    if (c.logText != nullptr)
    {
        EXPECT_TRUE (capture.contains (c.logText)) << capture.lines().joinIntoString ("\n");
    }
}

// The name lambda turns each case's name into the test-name suffix, so names may only use letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P (
    Table, EncoderInit,
    ::testing::Values (
        InitCase { "stereo_48k", 48000, 2, true, OpusEncoderError::None, 960, 1,
                   "[Torvel Vey] Opus encoder initialized: 48000 Hz, 2 ch, 20ms frame" },
        InitCase { "mono_48k", 48000, 1, true, OpusEncoderError::None, 960, 1,
                   "Opus encoder initialized: 48000 Hz, 1 ch, 20ms frame" },
        InitCase { "rate_16k", 16000, 2, true, OpusEncoderError::None, 320, 1, nullptr },
        // Passes our checks, libopus refuses it (OPUS_BAD_ARG = -1).
        InitCase { "rate_44100_refused_by_libopus", 44100, 2, false, OpusEncoderError::CreateFailed, 0, 1,
                   "[Torvel Vey ERROR] Opus encoder init failed: -1" },
        InitCase { "three_channels", 48000, 3, false, OpusEncoderError::InvalidArgument, 0, 0, nullptr },
        InitCase { "zero_channels", 48000, 0, false, OpusEncoderError::InvalidArgument, 0, 0, nullptr },
        InitCase { "rate_zero", 0, 2, false, OpusEncoderError::InvalidArgument, 0, 0, nullptr },
        InitCase { "rate_negative", -48000, 2, false, OpusEncoderError::InvalidArgument, 0, 0, nullptr }),
    [] (const auto& info) { return std::string (info.param.name); });

// Interleaved stereo: i / 2 is integer division, so both samples of a pair share one value. offset
// counts frames, so 960 continues where a 1920-sample frame at offset 0 stopped.
std::vector<float> sineFrame (int samples, int offset)
{
    std::vector<float> pcm ((size_t) samples);
    for (int i = 0; i < samples; ++i)
        pcm[(size_t) i] = 0.3f * (float) std::sin (0.05 * (i / 2 + offset));
    return pcm;
}

TEST (OpusEncoderEncode, SampleCountMustBeOneFrame)
{
    tv::OpusEncoder encoder;
    ASSERT_TRUE (encoder.initialize (48000, 2, nullptr));
    ASSERT_EQ (encoder.getFrameSize(), 960);

    struct Case { int samples; bool ok; OpusEncoderError error; };
    // 1920 is 960 frames times two channels. 960 is one channel's worth, and 1919 and 1921 are one
    // sample off. pcm holds 1921 samples, so even that case stays in bounds.
    const Case cases[] = { { 1919, false, OpusEncoderError::InvalidArgument },
                           { 1921, false, OpusEncoderError::InvalidArgument },
                           { 960, false, OpusEncoderError::InvalidArgument },
                           { 0, false, OpusEncoderError::InvalidArgument },
                           { 1920, true, OpusEncoderError::None } };

    const auto pcm = sineFrame (1921, 0);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.samples);
        AudioPacket packet;
        // 77 is a marker value that shows whether a refused call wrote to the packet.
        packet.sequence = 77;
        auto error = OpusEncoderError::EncodeFailed;
        EXPECT_EQ (encoder.encode (pcm.data(), c.samples, packet, &error), c.ok);
        EXPECT_EQ (error, c.error);
        if (! c.ok)
        {
            EXPECT_EQ (packet.sequence, 77u) << "a refused frame leaves the packet alone";
        }
    }
    // The refused calls consumed no sequence number.
    EXPECT_EQ (encoder.getNextSequence(), 1u);
}

TEST (OpusEncoderEncode, PacketsAreNumberedAndRestartOnReinit)
{
    tv::OpusEncoder encoder;
    ASSERT_TRUE (encoder.initialize (48000, 2, nullptr));

    AudioPacket packet;
    for (uint32_t expected = 0; expected < 5; ++expected)
    {
        auto error = OpusEncoderError::EncodeFailed;
        const auto pcm = sineFrame (1920, (int) expected * 960);
        ASSERT_TRUE (encoder.encode (pcm.data(), 1920, packet, &error));
        EXPECT_EQ (error, OpusEncoderError::None);
        EXPECT_EQ (packet.sequence, expected);
        EXPECT_EQ (packet.timestamp, 0u);
        EXPECT_EQ (packet.sampleRate, 48000);
        EXPECT_EQ (packet.channels, 2);
        EXPECT_GT (packet.data.size(), 0u);
        // 4000 bytes is the upper bound the test allows for one 20 ms stereo packet.
        EXPECT_LE (packet.data.size(), 4000u);
    }

    // A second successful initialisation starts again at 0.
    ASSERT_TRUE (encoder.initialize (48000, 2, nullptr));
    const auto pcm = sineFrame (1920, 0);
    ASSERT_TRUE (encoder.encode (pcm.data(), 1920, packet, nullptr));
    EXPECT_EQ (packet.sequence, 0u);

    // A failed re-initialisation leaves it uninitialised.
    EXPECT_FALSE (encoder.initialize (44100, 2, nullptr));
    EXPECT_FALSE (encoder.isInitialized());
    auto error = OpusEncoderError::None;
    EXPECT_FALSE (encoder.encode (pcm.data(), 1920, packet, &error));
    EXPECT_EQ (error, OpusEncoderError::NotInitialized);
}

TEST (OpusEncoderEncode, NotInitializedCases)
{
    tv::OpusEncoder encoder;
    AudioPacket packet;
    const auto pcm = sineFrame (1920, 0);

    auto error = OpusEncoderError::None;
    // Bitrate needs an initialised encoder just as encode does.
    EXPECT_FALSE (encoder.setBitrate (128000, &error));
    EXPECT_EQ (error, OpusEncoderError::NotInitialized);

    error = OpusEncoderError::None;
    EXPECT_FALSE (encoder.encode (pcm.data(), 1920, packet, &error));
    EXPECT_EQ (error, OpusEncoderError::NotInitialized);

    ASSERT_TRUE (encoder.initialize (48000, 2, nullptr));
    error = OpusEncoderError::None;
    EXPECT_FALSE (encoder.encode (nullptr, 1920, packet, &error));
    EXPECT_EQ (error, OpusEncoderError::NotInitialized);

    // Null error pointers are fine everywhere.
    EXPECT_TRUE (encoder.encode (pcm.data(), 1920, packet, nullptr));
    // Three samples are not a frame; with a null error pointer only the return value reports it.
    EXPECT_FALSE (encoder.encode (pcm.data(), 3, packet, nullptr));

    encoder.shutdown();
    EXPECT_FALSE (encoder.isInitialized());
    EXPECT_EQ (encoder.getSampleRate(), 0);
    EXPECT_EQ (encoder.getChannels(), 0);
    EXPECT_EQ (encoder.getFrameSize(), 0);
    // The counter is kept through shutdown and only reset by the next successful initialise.
    EXPECT_EQ (encoder.getNextSequence(), 1u) << "the sequence survives a shutdown until the next initialise";
    encoder.shutdown();   // twice is harmless
}

TEST (OpusEncoderBitrate, AcceptsAndRejectsLikeLibopus)
{
    tv::OpusEncoder encoder;
    ASSERT_TRUE (encoder.initialize (48000, 2, nullptr));

    struct Case { int bps; bool ok; };
    // libopus clamps large values itself and rejects zero and negative ones other than its
    // OPUS_AUTO (-1000) and OPUS_BITRATE_MAX (-1) markers.
    const Case cases[] = { { 128000, true }, { 320000, true }, { 6000, true }, { 1000000, true },
                           { 0, false }, { -5, false } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bps);
        auto error = OpusEncoderError::None;
        EXPECT_EQ (encoder.setBitrate (c.bps, &error), c.ok);
        // A rejected bitrate is reported as EncodeFailed, not InvalidArgument.
        EXPECT_EQ (error, c.ok ? OpusEncoderError::None : OpusEncoderError::EncodeFailed);
    }
}

TEST (OpusEncoderBitrate, HigherBitrateMakesBiggerPackets)
{
    // Both calls use seed 42, so each bitrate encodes the same 50 frames (one second) of noise in
    // [-0.25, 0.25).
    auto averageBytes = [] (int bps) {
        tv::OpusEncoder encoder;
        EXPECT_TRUE (encoder.initialize (48000, 2, nullptr));
        EXPECT_TRUE (encoder.setBitrate (bps, nullptr));
        juce::Random random (42);
        std::vector<float> pcm (1920);
        AudioPacket packet;
        size_t total = 0;
        for (int f = 0; f < 50; ++f)
        {
            for (auto& s : pcm)
                s = random.nextFloat() * 0.5f - 0.25f;
            EXPECT_TRUE (encoder.encode (pcm.data(), 1920, packet, nullptr));
            total += packet.data.size();
        }
        return (double) total / 50.0;
    };
    const double low = averageBytes (64000);
    const double high = averageBytes (320000);
    // 20 ms at b bit/s is b / 400 bytes.
    EXPECT_NEAR (low, 160.0, 60.0);
    EXPECT_NEAR (high, 800.0, 200.0);
}
} // namespace
