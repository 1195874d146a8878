#pragma once

#include <cstdint>

namespace tv
{
// Host-rate stereo audio to the stream's 48000 Hz: fourth-order Lagrange interpolation through the
// five newest input samples, the curve (and the timing, two samples late) of JUCE's
// LagrangeInterpolator, which made the stream's audio before. Both channels share one position and
// one set of weights per output, every input given is taken in at once (five stay behind as
// history, so a stream fed in pieces of any size gives what it would give in one piece), and the
// output goes interleaved and clamped to full scale straight into the caller's buffer.
// Threads: the engine's encoding thread; the preparing thread resets it while that thread is
// stopped. Owns only its position and history; no allocation, no lock.
class StereoResampler
{
public:
    struct Result
    {
        int consumed = 0;   // input samples per channel taken in
        int produced = 0;   // output frames (left and right) written
    };

    // Starts again from silence; `ratio` is input samples per output sample (host rate / 48000).
    void reset (double ratio);

    // Takes in up to n samples of each channel and writes the output frames they complete into
    // `out` as left, right pairs. Stops before the input is used up only when `maxFrames` frames
    // are written; the caller then offers the rest again.
    Result process (const float* left, const float* right, int n, float* out, int maxFrames);

    // About how many more input samples complete `frames` more output frames (rounding may make it
    // one fewer, never more).
    int64_t inputsFor (int64_t frames) const;

    double getRatio() const { return ratio; }

private:
    static constexpr int kHistory = 5;

    double ratio = 1.0;
    // Where the next output lies past the history's middle sample, in input samples: its whole part
    // is how many samples are taken in first, its fraction how far past the then middle sample it
    // falls.
    double position = 1.0;
    float historyL[kHistory] {}, historyR[kHistory] {};   // the last samples taken in, oldest first
};
} // namespace tv
