#include "AudioTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

// What the encoder gets at every host rate away from 48 kHz: tones in the passband at their level,
// and nothing folded or imaged into 0..20 kHz from a tone anywhere up to the host's Nyquist.
namespace
{
using namespace audiotest;

constexpr double kAmplitude = 0.5;

// The left channel of every frame the encoder got for `seconds` of a sine at `hz` on both channels.
std::vector<float> encoderInput (double rate, double hz, double seconds)
{
    AudioEngine engine;
    std::mutex lock;
    std::vector<float> left;
    engine.onFrameToEncoder = [&] (const float* pcm, int samples) {
        const std::lock_guard<std::mutex> hold (lock);
        for (int i = 0; i < samples; i += 2)
            left.push_back (pcm[i]);
    };
    engine.prepareToPlay (rate, 512);
    EXPECT_TRUE (engine.isRunning());

    const int total = (int) (seconds * rate);
    std::vector<float> block (4096);
    for (int done = 0; done < total; done += (int) block.size())
    {
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = (float) (kAmplitude * std::sin (2.0 * M_PI * hz * (double) (done + (int) i) / rate));
        engine.processBlock (block.data(), block.data(), (int) block.size());
        // Never more than half the ring waiting: nothing is skipped.
        if (engine.getWritePosition() - engine.getReadPosition() > AudioEngine::kRingSize / 2)
        {
            EXPECT_TRUE (waitConsumed (engine));
        }
    }
    EXPECT_TRUE (waitConsumed (engine));
    engine.releaseResources();
    const std::lock_guard<std::mutex> hold (lock);
    return left;
}

struct RateCase
{
    double rate;
    std::vector<double> passband;   // tones that must arrive within 0.1 dB
    std::vector<double> above;      // tones above 24 kHz that must leave nothing in 0..20 kHz
};

std::vector<RateCase> rateCases()
{
    std::vector<RateCase> cases;
    for (double rate : { 22050.0, 32000.0, 44100.0, 88200.0, 96000.0, 176400.0, 192000.0 })
    {
        RateCase c { rate, {}, {} };
        const double top = rate < 44100.0 ? 0.45 * rate : 20000.0;
        c.passband = { 997.0, 0.5 * top, 0.9 * top, top };
        const double nyquist = rate / 2.0;
        if (nyquist > 24000.0)
            for (double hz : { 24100.0, 28100.0, 30000.0, 40000.0, 56000.0, 0.8 * nyquist, nyquist - 100.0 })
                if (hz < nyquist)
                    c.above.push_back (hz);
        cases.push_back (c);
    }
    return cases;
}
} // namespace

TEST (BandLimitedStream, TonesAtEveryHostRateReachTheEncoderCleanAndAtTheirLevel)
{
    QuietLogger quiet;
    // Past the resampler's delay and the first frames; a window of 16384 samples (0.34 s).
    const size_t start = 9600, length = 16384;
    for (const auto& c : rateCases())
    {
        SCOPED_TRACE (::testing::Message() << c.rate << " Hz host");
        for (double hz : c.passband)
        {
            SCOPED_TRACE (::testing::Message() << hz << " Hz tone");
            const auto left = encoderInput (c.rate, hz, 0.6);
            ASSERT_GE (left.size(), start + length);
            const auto spectrum = spectrumOf (left, start, length, 48000.0);
            const double levelDb = toDb (spectrum.toneAmplitude (hz, 48000.0) / kAmplitude);
            EXPECT_NEAR (levelDb, 0.0, 0.1) << "passband level";
            // Nothing else in 0..20 kHz: no images of the tone, no noise of the interpolation.
            const double restDb = toDb (spectrum.largestBetween (0.0, 20000.0, hz, 8.0 * spectrum.binHz) / kAmplitude);
            EXPECT_LT (restDb, -80.0) << "largest other component in 0..20 kHz";
        }
        for (double hz : c.above)
        {
            SCOPED_TRACE (::testing::Message() << hz << " Hz tone");
            const auto left = encoderInput (c.rate, hz, 0.6);
            ASSERT_GE (left.size(), start + length);
            const auto spectrum = spectrumOf (left, start, length, 48000.0);
            const double foldedDb = toDb (spectrum.largestBetween (0.0, 20000.0) / kAmplitude);
            EXPECT_LT (foldedDb, -80.0) << "largest component in 0..20 kHz, relative to the tone";
        }
    }
}
