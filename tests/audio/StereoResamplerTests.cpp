#include "core/StereoResampler.h"
#include "core/StreamSamples.h"

#include <gtest/gtest.h>
#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <vector>

namespace
{
struct ResampledRun
{
    std::vector<float> left, right;
    int consumed = 0;
};

// Feeds the resampler the way the engine does: pieces of awkward sizes one after another, now and
// then with little room for output (so it stops before the piece is used up and gets the rest again).
ResampledRun resampleInPieces (double ratio, const std::vector<float>& left, const std::vector<float>& right)
{
    static const int pieces[] = { 1, 2, 3, 5, 7, 127, 509, 4096, 4, 1001 };
    static const int rooms[] = { 1 << 20, 1, 1 << 20, 3, 1 << 20, 100, 1 << 20 };
    tv::StereoResampler resampler;
    resampler.reset (ratio);
    ResampledRun run;
    const int total = (int) left.size();
    std::vector<float> out;
    for (size_t step = 0; run.consumed < total; ++step)
    {
        const int n = std::min (pieces[step % std::size (pieces)], total - run.consumed);
        for (int done = 0; done < n;)
        {
            const int room = std::min (rooms[step % std::size (rooms)], (int) (8.0 * n / ratio) + 8);
            out.assign (2 * (size_t) room, 99.0f);
            const auto r = resampler.process (left.data() + run.consumed + done, right.data() + run.consumed + done, n - done,
                                              out.data(), room);
            EXPECT_LE (r.produced, room);
            if (r.produced < room)
            {
                EXPECT_EQ (out[2 * (size_t) r.produced], 99.0f) << "nothing written past the frames it reports";
            }
            if (r.consumed == 0 && r.produced == 0)
            {
                ADD_FAILURE() << "no progress with room " << room;
                return run;
            }
            for (int i = 0; i < r.produced; ++i)
            {
                run.left.push_back (out[2 * (size_t) i]);
                run.right.push_back (out[2 * (size_t) i + 1]);
            }
            done += r.consumed;
        }
        run.consumed += n;
    }
    return run;
}

std::vector<float> toneAt (double rate, double hz, double amplitude, int samples, double phase = 0.0)
{
    std::vector<float> v ((size_t) samples);
    for (int i = 0; i < samples; ++i)
        v[(size_t) i] = (float) (amplitude * std::sin (2.0 * M_PI * hz * i / rate + phase));
    return v;
}
} // namespace

// The stream's audio stays what JUCE's Lagrange interpolator made of it in one piece (clamped to
// full scale as the engine always did), whatever the sizes the audio comes in and wherever the
// output buffer runs full; and every input sample is taken in, none twice.
TEST (StereoResampler, SameAudioAsJucesLagrangeInOnePieceAtEveryHostRate)
{
    const double rates[] = { 44100.0, 88200.0, 96000.0, 192000.0, 32000.0, 22050.0, 48000.6, 8000.0 };
    for (double rate : rates)
    {
        SCOPED_TRACE (rate);
        const double ratio = rate / 48000.0;
        const int total = (int) (rate * 0.25) + 13;
        // Loud, with a high partial, so interpolation differences would show.
        auto left = toneAt (rate, 997.0, 0.6, total);
        const auto high = toneAt (rate, rate * 0.31, 0.3, total, 1.0);
        for (size_t i = 0; i < left.size(); ++i)
            left[i] += high[i];
        const auto right = toneAt (rate, 1499.0, 0.9, total, 0.5);

        const auto run = resampleInPieces (ratio, left, right);
        ASSERT_EQ (run.consumed, total);
        ASSERT_EQ (run.left.size(), run.right.size());

        // JUCE, in one piece, with as many outputs: it must need no more than the input there is,
        // and two outputs more must need more than that (no output held back; one may wait for the
        // next sample where its place falls right on a sample and rounding differs).
        const int frames = (int) run.left.size();
        std::vector<float> padded (left.size() + 64, 0.0f);
        std::copy (left.begin(), left.end(), padded.begin());
        std::vector<float> wantL ((size_t) frames + 2), wantR ((size_t) frames);
        juce::LagrangeInterpolator jl, jr, longer;
        EXPECT_LE (jl.process (ratio, padded.data(), wantL.data(), frames), total);
        EXPECT_GT (longer.process (ratio, padded.data(), wantL.data(), frames + 2), total) << "an output held back";
        jl.reset();
        jl.process (ratio, padded.data(), wantL.data(), frames);
        std::copy (right.begin(), right.end(), padded.begin());
        jr.process (ratio, padded.data(), wantR.data(), frames);

        float worst = 0.0f;
        for (int i = 0; i < frames; ++i)
        {
            worst = std::max (worst, std::abs (run.left[(size_t) i] - tv::stream::cleanSample (wantL[(size_t) i])));
            worst = std::max (worst, std::abs (run.right[(size_t) i] - tv::stream::cleanSample (wantR[(size_t) i])));
        }
        EXPECT_LT (worst, 2.0e-6f) << "largest difference from JUCE's output over " << frames << " frames";
    }
}

// A 1 kHz sine at 44.1 kHz comes out as the same sine at 48 kHz, two input samples late (the
// interpolator's centre), as long as the input lasts, from pieces of odd sizes.
TEST (StereoResampler, SineAt44100ComesOutAsTheSameSineAt48000)
{
    const double rate = 44100.0, hz = 1000.0, amplitude = 0.5;
    const int total = 44100;
    const auto left = toneAt (rate, hz, amplitude, total);
    const auto right = toneAt (rate, hz, amplitude, total, M_PI / 2.0);
    const auto run = resampleInPieces (rate / 48000.0, left, right);

    EXPECT_NEAR ((double) run.left.size(), 48000.0, 2.0) << "one second in, one second out";
    double worst = 0.0;
    for (size_t j = 6; j < run.left.size(); ++j)   // the first outputs still reach into the silence before
    {
        const double t = (double) j / 48000.0 - 2.0 / rate;
        worst = std::max (worst, std::abs (run.left[j] - amplitude * std::sin (2.0 * M_PI * hz * t)));
        worst = std::max (worst, std::abs (run.right[j] - amplitude * std::sin (2.0 * M_PI * hz * t + M_PI / 2.0)));
    }
    EXPECT_LT (worst, 1.0e-5) << "largest distance from the ideal sine";
}

// The engine sleeps until the block that completes its next frame: the count of samples that
// completes k more outputs may be one early, never late.
TEST (StereoResampler, InputsForNeverPromisesLate)
{
    for (double rate : { 44100.0, 96000.0, 22050.0, 192000.0 })
    {
        SCOPED_TRACE (rate);
        const double ratio = rate / 48000.0;
        tv::StereoResampler resampler;
        resampler.reset (ratio);
        const auto input = toneAt (rate, 440.0, 0.5, 20000);
        std::vector<float> out (40000);
        int at = 0;
        for (int piece : { 0, 1, 37, 500, 3, 960, 11 })
        {
            at += resampler.process (input.data() + at, input.data() + at, piece, out.data(), 20000).consumed;
            for (int64_t frames : { 1, 2, 7, 480, 960, 1919 })
            {
                const auto predicted = resampler.inputsFor (frames);
                auto enough = resampler, tooFew = resampler;
                EXPECT_GE (enough.process (input.data() + at, input.data() + at, (int) predicted + 1, out.data(), 20000).produced, frames)
                    << frames << " frames after " << at;
                if (predicted >= 1)
                {
                    EXPECT_LT (tooFew.process (input.data() + at, input.data() + at, (int) predicted - 1, out.data(), 20000).produced, frames)
                        << frames << " frames after " << at;
                }
            }
        }
    }
}
