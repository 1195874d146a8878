#include "core/StreamSamples.h"

#include <cstring>
#include <limits>

#if defined(TV_STREAM_HAS_SSE2)
#include <emmintrin.h>
#endif
#if defined(TV_STREAM_HAS_AVX)
#include <immintrin.h>
#endif

// The vector passes go eight (SSE2) or sixteen (AVX) samples a step, in two vectors with a maximum
// each; what is left at the end goes to the next narrower pass. The AVX pass is built for AVX alone
// and chosen per call from the processor's feature bits (read once by the runtime at load time),
// so the plug-in itself still runs on any x86-64.
namespace tv::stream
{
float processPortable (const float* in, float* out, int n, float gain, bool mute)
{
    float peak = 0.0f;
    for (int k = 0; k < n; ++k)
    {
        const float m = meteredMagnitude (in[k]);
        peak = peak < m ? m : peak;
        if (out != nullptr && ! mute)
            out[k] = cleanSample (in[k] * gain);
    }
    if (out != nullptr && mute && n > 0)
        std::memset (out, 0, sizeof (float) * (size_t) n);
    return peak;
}

float processRamp (const float* in, float* out, int n, const float* gains)
{
    float peak = 0.0f;
    for (int k = 0; k < n; ++k)
    {
        const float m = meteredMagnitude (in[k]);
        peak = peak < m ? m : peak;
        if (out != nullptr)
            out[k] = cleanSample (in[k] * gains[k]);
    }
    return peak;
}

#if defined(TV_STREAM_HAS_SSE2)
namespace
{
// Ends a vector pass: its lanes' maxima joined with the narrower pass's peak over the tail, and the
// vector part of a muted block cleared (the narrower pass cleared the tail).
float finishPass (const float (&lanes)[4], float tailPeak, float* out, bool mute, int vectorSamples)
{
    for (float m : lanes)
        tailPeak = tailPeak < m ? m : tailPeak;
    if (out != nullptr && mute && vectorSamples > 0)
        std::memset (out, 0, sizeof (float) * (size_t) vectorSamples);
    return tailPeak;
}
} // namespace

float processSse2 (const float* in, float* out, int n, float gain, bool mute)
{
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
    int i = 0;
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
    return finishPass (lanes, processPortable (in + i, out != nullptr ? out + i : nullptr, n - i, gain, mute), out, mute, i);
}
#endif

#if defined(TV_STREAM_HAS_AVX)
bool hasAvx()
{
    return __builtin_cpu_supports ("avx");
}

#define TV_AVX __attribute__ ((target ("avx")))

// The SSE2 pass's arithmetic on eight lanes, with the same results.
TV_AVX inline __m256 avxMagnitude (__m256 x)
{
    const __m256 a = _mm256_andnot_ps (_mm256_set1_ps (-0.0f), x);
    return _mm256_and_ps (a, _mm256_cmp_ps (a, _mm256_set1_ps (std::numeric_limits<float>::infinity()), _CMP_LT_OQ));
}

TV_AVX inline __m256 avxClean (__m256 x, __m256 factor)
{
    const __m256 y = _mm256_mul_ps (x, factor);
    const __m256 clamped = _mm256_min_ps (_mm256_max_ps (y, _mm256_set1_ps (-1.0f)), _mm256_set1_ps (1.0f));
    return _mm256_and_ps (clamped, _mm256_cmp_ps (_mm256_sub_ps (y, y), _mm256_setzero_ps(), _CMP_EQ_OQ));
}

TV_AVX float processAvx (const float* in, float* out, int n, float gain, bool mute)
{
    const __m256 factor = _mm256_set1_ps (gain);
    const bool write = out != nullptr && ! mute;
    __m256 peak0 = _mm256_setzero_ps(), peak1 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 16 <= n; i += 16)
    {
        const __m256 x0 = _mm256_loadu_ps (in + i), x1 = _mm256_loadu_ps (in + i + 8);
        peak0 = _mm256_max_ps (peak0, avxMagnitude (x0));
        peak1 = _mm256_max_ps (peak1, avxMagnitude (x1));
        if (write)
        {
            _mm256_storeu_ps (out + i, avxClean (x0, factor));
            _mm256_storeu_ps (out + i + 8, avxClean (x1, factor));
        }
    }
    const __m256 both = _mm256_max_ps (peak0, peak1);
    const __m128 half = _mm_max_ps (_mm256_castps256_ps128 (both), _mm256_extractf128_ps (both, 1));
    alignas (16) float lanes[4];
    _mm_store_ps (lanes, half);
    return finishPass (lanes, processSse2 (in + i, out != nullptr ? out + i : nullptr, n - i, gain, mute), out, mute, i);
}
#endif

float process (const float* in, float* out, int n, float gain, bool mute)
{
#if defined(TV_STREAM_HAS_AVX)
    if (hasAvx())
        return processAvx (in, out, n, gain, mute);
#endif
#if defined(TV_STREAM_HAS_SSE2)
    return processSse2 (in, out, n, gain, mute);
#else
    return processPortable (in, out, n, gain, mute);
#endif
}
} // namespace tv::stream
