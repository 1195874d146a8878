#pragma once

#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The stream copy's one pass over the host's samples (audio thread): the stream's gain, its mute,
// the cleaning the rings need (NaN and the infinities become silence, the rest is clamped to full
// scale) and the level read-out, all from one read of each sample: SSE2 vectors with two
// independent maxima, so that no maximum waits on the one before; plain C++ where there is no SSE2.
namespace tv::stream
{
inline float cleanSample (float x)
{
    const float clamped = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
    // x - x is 0 for every finite x and NaN for NaN and the infinities.
    return x - x == 0.0f ? clamped : 0.0f;
}

// Finite magnitudes count; NaN and the infinities count as silence, as the stream does: one bad
// host sample must not pin the editor's meter.
inline float meteredMagnitude (float x)
{
    return x - x == 0.0f ? std::fabs (x) : 0.0f;
}

// Writes cleanSample(in × gain) into out (silence when muted; out may be null when only the level
// is wanted) and returns the largest finite magnitude of `in` itself, before the gain: a finite
// sample that the gain pushes to infinity still shows on the meter.
inline float process (const float* in, float* out, int n, float gain, bool mute)
{
    int i = 0;
    float peak = 0.0f;
#if defined(__SSE2__)
    // Eight samples a step in two vectors, each with a maximum of its own.
    const __m128 sign = _mm_set1_ps (-0.0f);
    const __m128 infinity = _mm_set1_ps (std::numeric_limits<float>::infinity());
    const __m128 low = _mm_set1_ps (-1.0f), high = _mm_set1_ps (1.0f), factor = _mm_set1_ps (gain);
    const bool write = out != nullptr && ! mute;
    __m128 peak0 = _mm_setzero_ps(), peak1 = _mm_setzero_ps();
    auto magnitude = [&] (__m128 x) {
        const __m128 a = _mm_andnot_ps (sign, x);
        return _mm_and_ps (a, _mm_cmplt_ps (a, infinity)); // NaN and the infinities compare false
    };
    auto clean = [&] (__m128 x) {
        const __m128 y = _mm_mul_ps (x, factor);
        // max and min give their second operand for NaN; the finite mask zeroes it anyway.
        const __m128 clamped = _mm_min_ps (_mm_max_ps (y, low), high);
        return _mm_and_ps (clamped, _mm_cmpeq_ps (_mm_sub_ps (y, y), _mm_setzero_ps()));
    };
    for (; i + 8 <= n; i += 8)
    {
        const __m128 x0 = _mm_loadu_ps (in + i), x1 = _mm_loadu_ps (in + i + 4);
        peak0 = _mm_max_ps (peak0, magnitude (x0));
        peak1 = _mm_max_ps (peak1, magnitude (x1));
        if (write)
        {
            _mm_storeu_ps (out + i, clean (x0));
            _mm_storeu_ps (out + i + 4, clean (x1));
        }
    }
    alignas (16) float lanes[4];
    _mm_store_ps (lanes, _mm_max_ps (peak0, peak1));
    for (float m : lanes)
        peak = peak < m ? m : peak;
#endif
    for (int k = i; k < n; ++k)
    {
        const float m = meteredMagnitude (in[k]);
        peak = peak < m ? m : peak;
        if (out != nullptr && ! mute)
            out[k] = cleanSample (in[k] * gain);
    }
    if (out != nullptr && mute)
        std::memset (out, 0, sizeof (float) * (size_t) (n > 0 ? n : 0));
    return peak;
}
} // namespace tv::stream
