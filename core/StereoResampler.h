#pragma once

#include <cstdint>

struct soxr;

namespace tv
{
// Host-rate stereo audio to the stream's 48000 Hz, band-limited: libsoxr's high-quality filter
// (linear phase, flat within 0.01 dB to 91 % of the lower Nyquist, images and aliases at least
// 120 dB down), so content above 24 kHz at a high host rate never folds into what listeners hear.
// libsoxr works in blocks: output comes in bursts, some 5 to 20 ms of audio after its input
// (about 40 ms at 22.05 kHz); every input offered is taken in, and the output does not depend on
// the sizes the input comes in. The output goes interleaved and clamped to full scale straight
// into the caller's buffer.
// Threads: prepare and release on the preparing thread while the encoding thread is stopped;
// process and inputsFor on the encoding thread. Owns one libsoxr stream: prepare allocates it and
// runs silence through it until its buffers have their working size, so process allocates nothing.
class StereoResampler
{
public:
    struct Result
    {
        int consumed = 0;   // input samples per channel taken in
        int produced = 0;   // output frames (left and right) written
    };

    StereoResampler() = default;
    ~StereoResampler();
    StereoResampler (const StereoResampler&) = delete;
    StereoResampler& operator= (const StereoResampler&) = delete;

    // A fresh stream from `hostRate` to 48000 Hz (what was buffered is dropped). False when libsoxr
    // refuses; process then produces nothing.
    bool prepare (double hostRate);
    void release();
    bool isReady() const { return stream != nullptr; }

    // Takes in up to n samples of each channel and writes the output frames ready so far into
    // `out` as left, right pairs, at most `maxFrames`; what does not fit waits for the next call.
    Result process (const float* left, const float* right, int n, float* out, int maxFrames);

    // How many more input samples complete `frames` more output frames: a few samples early rather
    // than late (the engine sleeps until then).
    int64_t inputsFor (int64_t frames) const;

    double getRatio() const { return ratio; }

    // Input samples between two bursts of output (0 when prepare could not tell).
    double getBurstPeriod() const { return burstPeriod; }

private:
    soxr* stream = nullptr;
    double ratio = 1.0;   // input samples per output sample
    // The least output libsoxr still owed after a call while it was warmed up: what is owed beyond
    // it is output that the next block it completes may release.
    double leastOwed = 0.0;
    // libsoxr releases its output each time a block of input is complete: at input counts
    // burstAnchor + k x burstPeriod since the stream began, each time about burstPeriod / ratio
    // frames. Learnt in prepare; moved when a burst comes earlier than it says.
    int64_t consumedTotal = 0;
    double burstPeriod = 0.0;
    double burstAnchor = 0.0;
    double nextBurstAfter (double consumed) const;
};
} // namespace tv
