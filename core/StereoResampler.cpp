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
// Learning where the bursts fall: silence sample by sample until a few bursts came (their spacing
// may be a fraction: 1506, 1507, 1507 at 88.2 kHz).
constexpr int kLearnPiece = 1;
constexpr int kLearnBursts = 7;
// The bursts' places wobble by a sample with the rounding of the ratio.
constexpr double kBurstSlack = 2.0;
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
    consumedTotal = 0;
    burstPeriod = 0.0;
    burstAnchor = 0.0;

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
        consumedTotal += (int64_t) taken;
        return made;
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

    // Where the bursts fall: the input counts after which output came, for a few bursts.
    int64_t firstBurst = -1, lastBurst = -1;
    int bursts = 0;
    for (int64_t fed = 0; bursts < kLearnBursts && fed < (int64_t) (kWarmSeconds * hostRate); fed += kLearnPiece)
    {
        const int64_t before = consumedTotal;
        if (feed (kLearnPiece) > 0)
        {
            lastBurst = before + kLearnPiece;
            if (firstBurst < 0)
                firstBurst = lastBurst;
            ++bursts;
        }
    }
    if (bursts >= 2)
    {
        burstPeriod = (double) (lastBurst - firstBurst) / (double) (bursts - 1);
        burstAnchor = (double) lastBurst;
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

    const double before = (double) consumedTotal;
    consumedTotal += (int64_t) taken;
    // Keeps the places the earliest that agree with what came: a burst before its place moves them
    // to the earliest it can have been, a place passed without a burst to just past it.
    if (burstPeriod > 0.0 && taken > 0)
    {
        const double place = nextBurstAfter (before);
        if (made > 0 && place > (double) consumedTotal + kBurstSlack)
            burstAnchor = before + 1.0;
        else if (made == 0 && place < (double) consumedTotal - kBurstSlack)
            burstAnchor = (double) consumedTotal + 1.0;
    }

    // libsoxr's ripple may overshoot full scale a little.
    for (size_t i = 0; i < 2 * made; ++i)
        out[i] = stream::cleanSample (out[i]);
    result.consumed = (int) taken;
    result.produced = (int) made;
    return result;
}

double StereoResampler::nextBurstAfter (double consumed) const
{
    const double k = std::floor ((consumed - burstAnchor) / burstPeriod) + 1.0;
    return burstAnchor + k * burstPeriod;
}

int64_t StereoResampler::inputsFor (int64_t frames) const
{
    if (frames < 1 || stream == nullptr)
        return 0;
    const double consumed = (double) consumedTotal;
    double needed = 0.0;
    if (burstPeriod > 0.0)
    {
        // Each burst brings the frames of one period's input; the frames wanted come with the
        // burst that brings the last of them.
        const double perBurst = burstPeriod / ratio;
        const double bursts = std::max (1.0, std::ceil (((double) frames - kBurstSlack) / perBurst));
        needed = nextBurstAfter (consumed) + (bursts - 1.0) * burstPeriod - consumed - kBurstSlack;
    }
    else
    {
        // No burst pattern known: the earliest they can come, all that is owed beyond the least.
        const double ready = std::max (0.0, soxr_delay (stream) - leastOwed);
        needed = ((double) frames - ready) * ratio - 1.0;
    }
    needed = std::floor (needed);
    return needed > 0.0 ? (int64_t) needed : 0;
}
} // namespace tv
