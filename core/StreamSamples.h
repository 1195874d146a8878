#pragma once

#include <cmath>

// The stream copy's one pass over the host's samples (audio thread): the stream's gain, its mute,
// the cleaning the rings need (NaN and the infinities become silence, the rest is clamped to full
// scale) and the level read-out, all from one read of each sample: vectors with two independent
// maxima, so that no maximum waits on the one before. Any thread; no allocation, no lock.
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
// sample that the gain pushes to infinity still shows on the meter. Runs the widest of the passes
// below that this processor has (AVX where present, else SSE2, else plain C++); all of them give
// the same samples and the same peak.
float process (const float* in, float* out, int n, float gain, bool mute);

// As process, with gains[k] for sample k (a gain ramp): writes cleanSample(in[k] x gains[k]) and
// returns the largest finite magnitude of `in`. Plain C++: ramps are a few milliseconds long.
float processRamp (const float* in, float* out, int n, const float* gains);

// The passes on their own, for comparing them. processAvx is only there on x86 and may only be
// called where hasAvx() says the processor (and its operating system) runs AVX.
float processPortable (const float* in, float* out, int n, float gain, bool mute);
#if defined(__SSE2__)
#define TV_STREAM_HAS_SSE2 1
float processSse2 (const float* in, float* out, int n, float gain, bool mute);
#endif
#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#define TV_STREAM_HAS_AVX 1
bool hasAvx();
float processAvx (const float* in, float* out, int n, float gain, bool mute);
#endif
} // namespace tv::stream
