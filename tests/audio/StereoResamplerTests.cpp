#include "core/StereoResampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
struct ResampledRun
{
    std::vector<float> left, right;
    int64_t consumed = 0;
};

// Feeds the resampler the way the engine does: pieces of awkward sizes one after another, now and
// then with little room for output (so it keeps output back and gives it with a later call).
void resampleInPieces (tv::StereoResampler& resampler, const std::vector<float>& left, const std::vector<float>& right,
                       ResampledRun& run, bool awkward)
{
    static const int pieces[] = { 1, 2, 3, 5, 7, 127, 509, 4096, 4, 1001 };
    static const int rooms[] = { 1 << 16, 1, 1 << 16, 3, 1 << 16, 100, 1 << 16 };
    const auto total = (int64_t) left.size();
    int64_t at = 0;
    std::vector<float> out;
    for (size_t step = 0; at < total; ++step)
    {
        const int n = (int) std::min<int64_t> (awkward ? pieces[step % std::size (pieces)] : 4096, total - at);
        const int room = awkward ? rooms[step % std::size (rooms)] : 1 << 16;
        out.assign (2 * (size_t) room + 2, 99.0f);
        const auto r = resampler.process (left.data() + at, right.data() + at, n, out.data(), room);
        ASSERT_LE (r.produced, room);
        ASSERT_EQ (out[2 * (size_t) r.produced], 99.0f) << "nothing written past the frames it reports";
        ASSERT_TRUE (r.consumed > 0 || n == 0) << "no input taken with room " << room;
        for (int i = 0; i < r.produced; ++i)
        {
            run.left.push_back (out[2 * (size_t) i]);
            run.right.push_back (out[2 * (size_t) i + 1]);
        }
        at += r.consumed;
        run.consumed += r.consumed;
    }
}

std::vector<float> toneAt (double rate, double hz, double amplitude, int64_t samples, double phase = 0.0)
{
    std::vector<float> v ((size_t) samples);
    for (int64_t i = 0; i < samples; ++i)
        v[(size_t) i] = (float) (amplitude * std::sin (2.0 * M_PI * hz * (double) i / rate + phase));
    return v;
}

const double kRates[] = { 44100.0, 88200.0, 96000.0, 192000.0, 32000.0, 22050.0, 176400.0, 48000.6, 8000.0 };
} // namespace

// The output does not depend on the sizes the input comes in or on where the output buffer runs
// full: pieces of 1 to 4096 samples with rooms of 1 frame up give the very samples that chunks of
// 4096 with ample room give; every input sample is taken in once, and the left and right
// channels stay apart.
TEST (StereoResampler, SameOutputWhateverThePieceSizes)
{
    for (double rate : kRates)
    {
        SCOPED_TRACE (rate);
        const auto total = (int64_t) (rate * 0.25) + 13;
        auto left = toneAt (rate, 997.0, 0.6, total);
        const auto high = toneAt (rate, rate * 0.31, 0.3, total, 1.0);
        for (size_t i = 0; i < left.size(); ++i)
            left[i] += high[i];
        const auto right = toneAt (rate, 1499.0, 0.9, total, 0.5);

        tv::StereoResampler inChunks, inPieces;
        ASSERT_TRUE (inChunks.prepare (rate));
        ASSERT_TRUE (inPieces.prepare (rate));
        ResampledRun want, got;
        resampleInPieces (inChunks, left, right, want, false);
        resampleInPieces (inPieces, left, right, got, true);
        // The awkward run may still hold back output it had no room for: one more call with ample room.
        std::vector<float> rest (2 * 65536);
        const auto r = inPieces.process (nullptr, nullptr, 0, rest.data(), 65536);
        for (int i = 0; i < r.produced; ++i)
        {
            got.left.push_back (rest[2 * (size_t) i]);
            got.right.push_back (rest[2 * (size_t) i + 1]);
        }

        ASSERT_EQ (want.consumed, total);
        ASSERT_EQ (got.consumed, total);
        ASSERT_GT (want.left.size(), (size_t) (total * 48000.0 / rate * 0.5));
        ASSERT_GE (got.left.size(), want.left.size());
        for (size_t i = 0; i < want.left.size(); ++i)
        {
            ASSERT_EQ (got.left[i], want.left[i]) << "left frame " << i;
            ASSERT_EQ (got.right[i], want.right[i]) << "right frame " << i;
        }
    }
}

// Over a long run in pieces of every size the output keeps pace with the input: how far the frames
// given lag behind input x 48000 / rate moves only within the resampler's bursts, the same in the
// last minute of ten as in the first, to a few frames where the bursts fall (no drift, no frame
// lost or made up).
TEST (StereoResampler, KeepsPaceOverTenMinutes)
{
    for (double rate : { 44100.0, 96000.0, 22050.0 })
    {
        SCOPED_TRACE (rate);
        tv::StereoResampler resampler;
        ASSERT_TRUE (resampler.prepare (rate));
        const auto input = toneAt (rate, 440.0, 0.5, 8192);
        std::vector<float> out (2 * 65536);
        int64_t consumed = 0, produced = 0;
        const auto total = (int64_t) (600.0 * rate), minute = (int64_t) (60.0 * rate);
        double firstLeast = 1.0e9, firstMost = -1.0e9, lastLeast = 1.0e9, lastMost = -1.0e9;
        uint32_t seed = 12345;
        while (consumed < total)
        {
            seed = seed * 1664525u + 1013904223u;
            const int n = 1 + (int) ((seed >> 8) % 4096u);
            const auto r = resampler.process (input.data(), input.data(), n, out.data(), 65536);
            ASSERT_EQ (r.consumed, n);
            consumed += r.consumed;
            produced += r.produced;
            const double behind = (double) consumed * 48000.0 / rate - (double) produced;
            if (consumed > 4096 && consumed <= minute)
            {
                firstLeast = std::min (firstLeast, behind);
                firstMost = std::max (firstMost, behind);
            }
            if (consumed > total - minute)
            {
                lastLeast = std::min (lastLeast, behind);
                lastMost = std::max (lastMost, behind);
            }
        }
        EXPECT_LT (firstMost - firstLeast, 0.05 * 48000.0) << "bursts of at most 50 ms";
        EXPECT_GE (lastLeast, firstLeast - 8.0) << "output drifted ahead";
        EXPECT_LE (lastMost, firstMost + 8.0) << "output drifted behind";
    }
}

// The engine sleeps until the block that completes its next frame: the count of samples that
// completes k more outputs may be a few samples early, never late (with one sample fewer than it
// says, the frames are never complete; with a few more, they always are).
TEST (StereoResampler, InputsForNeverPromisesLate)
{
    for (double rate : { 44100.0, 96000.0, 22050.0, 192000.0, 32000.0, 88200.0, 176400.0 })
    {
        SCOPED_TRACE (rate);
        const auto input = toneAt (rate, 440.0, 0.5, 60000);
        std::vector<float> out (2 * 65536);
        const int prefixes[] = { 0, 1, 38, 538, 541, 1501, 1512, 3000, 7777 };
        for (int prefix : prefixes)
        {
            for (int64_t frames : { 1, 2, 7, 480, 960, 1919 })
            {
                // Two streams with the same history: one given one sample fewer than the count, the
                // other a few more.
                tv::StereoResampler fewer, more;
                ASSERT_TRUE (fewer.prepare (rate));
                ASSERT_TRUE (more.prepare (rate));
                ASSERT_GT (fewer.getBurstPeriod(), 0.0);
                fewer.process (input.data(), input.data(), prefix, out.data(), 65536);
                more.process (input.data(), input.data(), prefix, out.data(), 65536);
                const auto predicted = fewer.inputsFor (frames);
                ASSERT_EQ (more.inputsFor (frames), predicted);
                if (predicted >= 1)
                {
                    const auto got = fewer.process (input.data() + prefix, input.data() + prefix, (int) predicted - 1, out.data(), 65536);
                    EXPECT_LT (got.produced, frames) << frames << " frames after " << prefix << " samples: late";
                }
                const auto got = more.process (input.data() + prefix, input.data() + prefix, (int) predicted + 6, out.data(), 65536);
                EXPECT_GE (got.produced, frames) << frames << " frames after " << prefix << " samples: too early";
            }
        }
    }
}
