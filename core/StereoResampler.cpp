#include "core/StereoResampler.h"
#include "core/StreamSamples.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tv
{
namespace
{
constexpr double kOutputRate = 48000.0;
// Warm-up: a few pieces longer than the engine ever offers, then seconds of pieces of every size
// the engine offers (up to its 4096-sample chunk), so that libsoxr's buffers reach the size they
// keep (they grow by doubling and never shrink).
constexpr int kWarmLongPiece = 16384;
constexpr int kWarmLongPieces = 4;
constexpr double kWarmSeconds = 4.0;
constexpr int kWarmMaxPiece = 4096;
} // namespace

StereoResampler::~StereoResampler()
{
    release();
}

void StereoResampler::release()
{
    if (stream != nullptr)
        soxr_delete (stream);
    stream = nullptr;
}

bool StereoResampler::prepare (double hostRate)
{
    release();
    ratio = hostRate / kOutputRate;
    leastOwed = 0.0;

    const auto io = soxr_io_spec (SOXR_FLOAT32_S, SOXR_FLOAT32_I);
    const auto quality = soxr_quality_spec (SOXR_HQ, 0);
    const auto runtime = soxr_runtime_spec (1);   // on the calling thread only
    soxr_error_t error = nullptr;
    stream = soxr_create (hostRate, kOutputRate, 2, &error, &io, &quality, &runtime);
    if (error != nullptr || stream == nullptr)
    {
        if (stream != nullptr)
            soxr_delete (stream);
        stream = nullptr;
        return false;
    }

    std::vector<float> silence ((size_t) kWarmLongPiece, 0.0f);
    std::vector<float> out (2 * (size_t) (std::ceil (kWarmLongPiece / ratio) + 16384.0));
    const size_t outFrames = out.size() / 2;
    auto feed = [&] (int n) {
        const float* in[2] = { silence.data(), silence.data() };
        size_t taken = 0, made = 0;
        soxr_process (stream, in, (size_t) n, &taken, out.data(), outFrames, &made);
    };
    for (int i = 0; i < kWarmLongPieces; ++i)
        feed (kWarmLongPiece);
    // A fixed sequence of sizes, small and large.
    uint32_t seed = 0x2545F491u;
    bool first = true;
    for (double fed = 0.0; fed < kWarmSeconds * hostRate;)
    {
        seed = seed * 1664525u + 1013904223u;
        const int n = (seed >> 28) < 5 ? kWarmMaxPiece : 1 + (int) ((seed >> 8) % (uint32_t) ((seed & 1) ? kWarmMaxPiece : 1200));
        feed (n);
        fed += n;
        const double owed = soxr_delay (stream);
        leastOwed = first ? owed : std::min (leastOwed, owed);
        first = false;
    }
    return soxr_error (stream) == nullptr;
}

StereoResampler::Result StereoResampler::process (const float* left, const float* right, int n, float* out, int maxFrames)
{
    Result result;
    if (stream == nullptr || n < 0 || maxFrames < 1)
        return result;

    const float* in[2] = { left, right };
    size_t taken = 0, made = 0;
    if (soxr_process (stream, in, (size_t) n, &taken, out, (size_t) maxFrames, &made) != nullptr)
        return result;

    // libsoxr's ripple may overshoot full scale a little.
    for (size_t i = 0; i < 2 * made; ++i)
        out[i] = stream::cleanSample (out[i]);
    result.consumed = (int) taken;
    result.produced = (int) made;
    return result;
}

int64_t StereoResampler::inputsFor (int64_t frames) const
{
    if (frames < 1 || stream == nullptr)
        return 0;
    // The owed output beyond the least may all come with the next block; the rest needs its input.
    const double ready = std::max (0.0, soxr_delay (stream) - leastOwed);
    const double needed = std::floor (((double) frames - ready) * ratio) - 1.0;
    return needed > 0.0 ? (int64_t) needed : 0;
}
} // namespace tv
