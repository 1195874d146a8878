#include "core/StereoResampler.h"
#include "core/StreamSamples.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Output m of a call lies at q = position + m x ratio input samples past the history's middle
// sample: it needs floor(q) of the call's samples taken in and falls the fraction of q past the
// then middle sample. Each output's place comes from m, not from the one before, so no output waits
// on another; four at a time go through SSE2 vectors.
namespace tv
{
namespace
{
struct Weights
{
    float w0, w1, w2, w3, w4;
};

// Lagrange weights for nodes -2..2 (the middle one the middle sample of the five) at u.
inline Weights weightsAt (float u)
{
    const float a = u + 2.0f, b = u + 1.0f, d = u - 1.0f, e = u - 2.0f;
    const float ab = a * b, de = d * e;
    return { b * u * de * (1.0f / 24.0f), a * u * de * (-1.0f / 6.0f), ab * de * 0.25f, ab * u * e * (-1.0f / 6.0f),
             ab * u * d * (1.0f / 24.0f) };
}

inline float interpolate (const Weights& w, const float* y)
{
    return stream::cleanSample (w.w0 * y[0] + w.w1 * y[1] + w.w2 * y[2] + w.w3 * y[3] + w.w4 * y[4]);
}
} // namespace

void StereoResampler::reset (double newRatio)
{
    ratio = newRatio;
    position = 1.0;
    std::fill (std::begin (historyL), std::end (historyL), 0.0f);
    std::fill (std::begin (historyR), std::end (historyR), 0.0f);
}

StereoResampler::Result StereoResampler::process (const float* left, const float* right, int n, float* out, int maxFrames)
{
    Result result;
    n = std::max (n, 0);
    maxFrames = std::max (maxFrames, 0);
    const double pos = position;
    auto placeOf = [&] (int m) { return pos + (double) m * ratio; };

    // How many outputs this input completes: those with floor(q) <= n. Estimated, then settled
    // with the very expression the loop uses.
    int total = 0;
    const double estimate = std::ceil (((double) n + 1.0 - pos) / ratio);
    if (estimate > 0.0)
        total = (int) std::min (estimate, (double) maxFrames + 1.0);
    while (total > 0 && std::floor (placeOf (total - 1)) > (double) n)
        --total;
    while (total <= maxFrames && std::floor (placeOf (total)) <= (double) n)
        ++total;
    const int count = std::min (total, maxFrames);

    // An output whose five samples reach back past this call's input reads them from the history
    // joined to the first new samples.
    float edgeL[2 * kHistory - 1], edgeR[2 * kHistory - 1];
    const int head = std::min (n, kHistory - 1);
    std::copy (historyL, historyL + kHistory, edgeL);
    std::copy (historyR, historyR + kHistory, edgeR);
    std::copy (left, left + head, edgeL + kHistory);
    std::copy (right, right + head, edgeR + kHistory);

    int m = 0;
    auto one = [&] (int k) {
        const double q = placeOf (k);
        const int whole = (int) q;
        const auto w = weightsAt ((float) (q - (double) whole));
        const int first = whole - kHistory;
        out[2 * k] = interpolate (w, first >= 0 ? left + first : edgeL + whole);
        out[2 * k + 1] = interpolate (w, first >= 0 ? right + first : edgeR + whole);
    };
    // The first outputs may reach into the history.
    for (; m < count && (int) placeOf (m) < kHistory; ++m)
        one (m);

#if defined(__SSE2__)
    const __m128 two = _mm_set1_ps (2.0f), oneV = _mm_set1_ps (1.0f);
    const __m128 sixth = _mm_set1_ps (-1.0f / 6.0f), twentyFourth = _mm_set1_ps (1.0f / 24.0f), quarter = _mm_set1_ps (0.25f);
    const __m128 low = _mm_set1_ps (-1.0f), zero = _mm_setzero_ps();
    const __m128d start = _mm_set1_pd (pos), step = _mm_set1_pd (ratio);
    auto clean = [&] (__m128 x) {
        const __m128 clamped = _mm_min_ps (_mm_max_ps (x, low), oneV);
        return _mm_and_ps (clamped, _mm_cmpeq_ps (_mm_sub_ps (x, x), zero));
    };
    for (; m + 4 <= count; m += 4)
    {
        // The places as placeOf makes them, two doubles a vector: no store of single lanes that a
        // wider load would then have to wait for.
        const __m128d m01 = _mm_setr_pd ((double) m, (double) (m + 1)), m23 = _mm_setr_pd ((double) (m + 2), (double) (m + 3));
        const __m128d q01 = _mm_add_pd (start, _mm_mul_pd (m01, step)), q23 = _mm_add_pd (start, _mm_mul_pd (m23, step));
        const __m128i whole01 = _mm_cvttpd_epi32 (q01), whole23 = _mm_cvttpd_epi32 (q23);
        alignas (16) int whole[4];
        _mm_store_si128 (reinterpret_cast<__m128i*> (whole), _mm_unpacklo_epi64 (whole01, whole23));
        const __m128 u = _mm_movelh_ps (_mm_cvtpd_ps (_mm_sub_pd (q01, _mm_cvtepi32_pd (whole01))),
                                        _mm_cvtpd_ps (_mm_sub_pd (q23, _mm_cvtepi32_pd (whole23))));
        // The same arithmetic as weightsAt, four outputs a vector.
        const __m128 a = _mm_add_ps (u, two), b = _mm_add_ps (u, oneV), d = _mm_sub_ps (u, oneV), e = _mm_sub_ps (u, two);
        const __m128 ab = _mm_mul_ps (a, b), de = _mm_mul_ps (d, e);
        const __m128 w0 = _mm_mul_ps (_mm_mul_ps (_mm_mul_ps (b, u), de), twentyFourth);
        const __m128 w1 = _mm_mul_ps (_mm_mul_ps (_mm_mul_ps (a, u), de), sixth);
        const __m128 w2 = _mm_mul_ps (_mm_mul_ps (ab, de), quarter);
        const __m128 w3 = _mm_mul_ps (_mm_mul_ps (_mm_mul_ps (ab, u), e), sixth);
        const __m128 w4 = _mm_mul_ps (_mm_mul_ps (_mm_mul_ps (ab, u), d), twentyFourth);

        // Each output's five samples, turned so that a vector holds the same tap of four outputs.
        auto channel = [&] (const float* in) {
            __m128 y0 = _mm_loadu_ps (in + whole[0] - kHistory), y1 = _mm_loadu_ps (in + whole[1] - kHistory);
            __m128 y2 = _mm_loadu_ps (in + whole[2] - kHistory), y3 = _mm_loadu_ps (in + whole[3] - kHistory);
            _MM_TRANSPOSE4_PS (y0, y1, y2, y3);
            const __m128 y4 = _mm_setr_ps (in[whole[0] - 1], in[whole[1] - 1], in[whole[2] - 1], in[whole[3] - 1]);
            __m128 sum = _mm_add_ps (_mm_mul_ps (w0, y0), _mm_mul_ps (w1, y1));
            sum = _mm_add_ps (sum, _mm_mul_ps (w2, y2));
            sum = _mm_add_ps (sum, _mm_mul_ps (w3, y3));
            return clean (_mm_add_ps (sum, _mm_mul_ps (w4, y4)));
        };
        const __m128 l = channel (left), r = channel (right);
        _mm_storeu_ps (out + 2 * m, _mm_unpacklo_ps (l, r));
        _mm_storeu_ps (out + 2 * m + 4, _mm_unpackhi_ps (l, r));
    }
#endif
    for (; m < count; ++m)
        one (m);

    // Stopped for room: only what the last output needed is taken in. Otherwise all of it.
    const int taken = count < total ? (count > 0 ? (int) placeOf (count - 1) : 0) : n;
    if (taken >= kHistory)
    {
        std::copy (left + taken - kHistory, left + taken, historyL);
        std::copy (right + taken - kHistory, right + taken, historyR);
    }
    else
    {
        std::copy (edgeL + taken, edgeL + taken + kHistory, historyL);
        std::copy (edgeR + taken, edgeR + taken + kHistory, historyR);
    }
    // Subtracting a whole number from a double this size is exact.
    position = placeOf (count) - (double) taken;
    result.consumed = taken;
    result.produced = count;
    return result;
}

int64_t StereoResampler::inputsFor (int64_t frames) const
{
    if (frames < 1)
        return 0;
    // Output j (from 1) needs floor(position + (j - 1) x ratio) more samples; a hair below, so
    // that rounding errs towards one sample early.
    const double needed = std::floor (position + (double) (frames - 1) * ratio - 1.0e-9);
    return needed > 0.0 ? (int64_t) needed : 0;
}
} // namespace tv
