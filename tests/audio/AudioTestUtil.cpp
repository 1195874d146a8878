/*
 * Test helpers that push audio through the processor under a clock the test steps by hand, collect
 * the Opus packets it produces, decode them back to 48 kHz stereo and measure the result.
 * FakeClock keeps one static atomic nanosecond count and installs its read function as the audio
 * clock for its lifetime, so only one should be alive at a time. streamThrough advances that clock
 * by each block's length before processBlock, drains the packet queue as it goes, and finally
 * waits until the engine has consumed and encoded everything. The spectrum, frequency and level
 * functions then work on plain sample vectors.
 */
#include "AudioTestUtil.h"

#include <opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <thread>

#if defined(__SANITIZE_THREAD__)
// glibc serialises mktime's time-zone set-up with a lock of its own that ThreadSanitizer can't see,
// so two threads writing log lines (whose time stamps call mktime) look like a race inside glibc.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:tzset_internal\n";
}
#endif

namespace audiotest
{
// Static, so the captureless read() can be handed over as a plain function pointer.
std::atomic<int64_t> FakeClock::now { 0 };

FakeClock::FakeClock (int64_t startNs)
{
    now.store (startNs);
    // From here on the audio code reads this count instead of real time, until the destructor
    // clears it.
    tv::testing::setAudioClock (&FakeClock::read);
}

FakeClock::~FakeClock()
{
    tv::testing::setAudioClock (nullptr);
}

int64_t FakeClock::read()
{
    return now.load();
}

bool waitFor (const std::function<bool()>& predicate, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! predicate())
    {
        // Past the deadline the predicate gets one last check, so a condition that turns true
        // during the final sleep still counts.
        if (std::chrono::steady_clock::now() > deadline)
            return predicate();
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return true;
}

bool waitConsumed (AudioEngine& engine, int timeoutMs)
{
    // The engine has consumed everything once its read position catches up with its write
    // position.
    return waitFor ([&] { return engine.getReadPosition() == engine.getWritePosition(); }, timeoutMs);
}

int drainQueue (LockFreeQueue<AudioPacket*>& queue, std::vector<AudioPacket>& into)
{
    int count = 0;
    AudioPacket* packet = nullptr;
    while (queue.pop (packet))
    {
        // The queue holds owned heap pointers: each one is copied out and then deleted, so nothing
        // popped here may be used again.
        into.push_back (*packet);
        delete packet;
        ++count;
    }
    return count;
}

Decoded decodePackets (const std::vector<AudioPacket>& packets)
{
    Decoded out;
    int error = 0;
    // 48 kHz stereo regardless of the packets' own rate and channel fields.
    OpusDecoder* decoder = opus_decoder_create (48000, 2, &error);
    if (decoder == nullptr || error != OPUS_OK)
    {
        out.decodeFailed = true;
        return out;
    }

    // 5760 frames is 120 ms at 48 kHz, the longest frame Opus decodes, times two interleaved
    // channels.
    std::vector<float> pcm (5760 * 2);
    for (const auto& p : packets)
    {
        const int n = opus_decode_float (decoder, p.data.data(), (opus_int32) p.data.size(), pcm.data(), 5760, 0);
        if (n < 0)
        {
            out.decodeFailed = true;
            // Stops at the first bad packet; what was decoded before it stays in out.
            break;
        }
        out.samplesPerPacket.push_back (n);
        for (int i = 0; i < n; ++i)
        {
            // Decoded samples are interleaved L R L R, so frame i sits at 2i and 2i + 1.
            out.left.push_back (pcm[(size_t) (2 * i)]);
            out.right.push_back (pcm[(size_t) (2 * i + 1)]);
        }
    }
    opus_decoder_destroy (decoder);
    return out;
}

namespace
{
// In-place radix-2 transform; a.size() must be a power of two, which both callers ensure by
// rounding length down.
void fft (std::vector<std::complex<double>>& a)
{
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i)
    {
        // Bit-reversal counter: j is i with its log2(n) bits reversed, e.g. for n = 8, i = 1 gives
        // j = 4 and i = 3 gives j = 6.
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap (a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1)
    {
        // Negative angle: the forward transform, with twiddle e^(-2πi/len).
        const double angle = -2.0 * M_PI / (double) len;
        const std::complex<double> wlen (std::cos (angle), std::sin (angle));
        for (size_t i = 0; i < n; i += len)
        {
            std::complex<double> w (1.0);
            for (size_t k = 0; k < len / 2; ++k)
            {
                const auto u = a[i + k];
                const auto v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= wlen;
            }
        }
    }
}

// Works at any frequency, not just bin centres, which lets callers measure between bins.
double windowedPower (const std::vector<double>& x, double freq, double rate)
{
    // Goertzel on the already windowed block.
    const double w = 2.0 * M_PI * freq / rate;
    const double coeff = 2.0 * std::cos (w);
    double s1 = 0.0, s2 = 0.0;
    for (double v : x)
    {
        const double s0 = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Squared magnitude of the DFT at freq after the last sample, without forming the complex
    // value.
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}
} // namespace

Spectrum spectrumOf (const std::vector<float>& x, size_t start, size_t length, double rate)
{
    // Largest power of two that fits in length, e.g. 16384 stays 16384 and 1000 becomes 512.
    size_t n = 1;
    while (n * 2 <= length)
        n *= 2;

    // Blackman-Harris (four terms): side lobes 92 dB down, so a strong tone cannot hide or fake
    // a weak component a few bins away.
    std::vector<double> windowed (n);
    double windowSum = 0.0;
    for (size_t i = 0; i < n; ++i)
    {
        // Dividing by n - 1 makes the window symmetric: it reaches its minimum at both the first
        // and the last sample.
        const double t = 2.0 * M_PI * (double) i / (double) (n - 1);
        const double w = 0.35875 - 0.48829 * std::cos (t) + 0.14128 * std::cos (2.0 * t) - 0.01168 * std::cos (3.0 * t);
        windowSum += w;
        windowed[i] = (double) x[start + i] * w;
    }

    Spectrum result;
    // For n = 16384 at 48000 Hz a bin is about 2.93 Hz wide.
    result.binHz = rate / (double) n;
    result.windowSum = windowSum;
    // The windowed block is kept so toneAmplitude can run Goertzel on it later.
    result.windowed = windowed;
    std::vector<std::complex<double>> bins (windowed.begin(), windowed.end());
    fft (bins);
    result.amplitude.resize (n / 2);
    for (size_t k = 0; k < n / 2; ++k)
        result.amplitude[k] = 2.0 * std::abs (bins[k]) / windowSum;
    return result;
}

double Spectrum::toneAmplitude (double hz, double rate) const
{
    // Same scaling as the FFT bins, but at exactly hz; the clamp stops rounding from giving the
    // square root a tiny negative value.
    return 2.0 * std::sqrt (std::max (0.0, windowedPower (windowed, hz, rate))) / windowSum;
}

double Spectrum::largestBetween (double fromHz, double toHz, double skipAroundHz, double skipWidthHz) const
{
    double largest = 0.0;
    for (size_t k = 0; k < amplitude.size(); ++k)
    {
        const double f = (double) k * binHz;
        // The defaults of -1e9 and width 0 keep the skip test from matching any real bin.
        if (f < fromHz || f > toHz || std::abs (f - skipAroundHz) <= skipWidthHz)
            continue;
        largest = std::max (largest, amplitude[k]);
    }
    return largest;
}

// Uses a Hann window, not Blackman-Harris: only the one strongest peak matters here.
double dominantFrequency (const std::vector<float>& x, size_t start, size_t length, double rate)
{
    size_t n = 1;
    while (n * 2 <= length)
        n *= 2;

    std::vector<double> windowed (n);
    for (size_t i = 0; i < n; ++i)
    {
        const double hann = 0.5 - 0.5 * std::cos (2.0 * M_PI * (double) i / (double) (n - 1));
        windowed[i] = (double) x[start + i] * hann;
    }

    std::vector<std::complex<double>> spectrum (windowed.begin(), windowed.end());
    fft (spectrum);
    // Starting at bin 1 leaves out DC, so an offset can't win.
    size_t best = 1;
    for (size_t k = 1; k < n / 2; ++k)
        if (std::abs (spectrum[k]) > std::abs (spectrum[best]))
            best = k;

    // Refine around the strongest bin: coarse scan, then a parabola through the best three points.
    const double binHz = rate / (double) n;
    // A fiftieth of a bin, e.g. about 0.06 Hz for n = 16384 at 48 kHz.
    const double step = binHz / 50.0;
    double bestF = (double) best * binHz;
    double bestP = -1.0;
    // Scans from 1.5 bins below to 1.5 bins above the strongest bin, covering the true peak even
    // when it lies between two bins.
    for (double f = ((double) best - 1.5) * binHz; f <= ((double) best + 1.5) * binHz; f += step)
    {
        const double p = windowedPower (windowed, f, rate);
        if (p > bestP)
        {
            bestP = p;
            bestF = f;
        }
    }
    const double pl = windowedPower (windowed, bestF - step, rate);
    const double pr = windowedPower (windowed, bestF + step, rate);
    const double denom = pl - 2.0 * bestP + pr;
    // A negative second difference means the three points bend downward like a peak, so the vertex
    // of the fitted parabola is a valid refinement.
    if (denom < 0.0)
        bestF += 0.5 * step * (pl - pr) / denom;
    return bestF;
}

double rmsOf (const std::vector<float>& x, size_t start, size_t length)
{
    double sum = 0.0;
    for (size_t i = start; i < start + length && i < x.size(); ++i)
        sum += (double) x[i] * x[i];
    // Divides by the requested length even when the vector ends early, so missing samples count as
    // silence.
    return length > 0 ? std::sqrt (sum / (double) length) : 0.0;
}

float peakOf (const std::vector<float>& x, size_t start, size_t length)
{
    float peak = 0.0f;
    for (size_t i = start; i < start + length && i < x.size(); ++i)
        peak = std::max (peak, std::abs (x[i]));
    return peak;
}

double toDb (double linear)
{
    // The 1e-12 floor keeps zero and negative input finite: they read -240 dB.
    return 20.0 * std::log10 (std::max (linear, 1.0e-12));
}

SignalFn twoSines (double rate, double leftHz, double rightHz, float amplitude)
{
    return [=] (int channel, int64_t i) {
        const double hz = channel == 0 ? leftHz : rightHz;
        return (float) (amplitude * std::sin (2.0 * M_PI * hz * (double) i / rate));
    };
}

StreamRun streamThrough (TorvelveyAudioProcessor& processor, FakeClock& clock, double rate, int channels,
                         double seconds, const SignalFn& signal, int blockSize)
{
    StreamRun run;
    auto& engine = *processor.audioEngine;
    auto& queue = *processor.packetQueue;

    juce::AudioBuffer<float> buffer (channels, blockSize);
    juce::MidiBuffer midi;
    // Rounded to whole samples, e.g. 0.6 s at 44100 Hz is 26460.
    const auto total = (int64_t) std::llround (seconds * rate);

    for (int64_t done = 0; done < total;)
    {
        const int n = (int) std::min<int64_t> (blockSize, total - done);
        // The last block may be shorter; the buffer is resized without clearing and kept
        // allocated.
        buffer.setSize (channels, n, false, false, true);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < n; ++i)
                buffer.setSample (ch, i, signal (ch, done + i));

        // 512 samples at 48000 Hz moves the clock 10666667 ns, rounded to the nearest nanosecond.
        clock.advanceSeconds ((double) n / rate);
        processor.processBlock (buffer, midi);
        for (int i = 0; i < n; ++i)
            run.hostOutL.push_back (buffer.getSample (0, i));
        run.maxPeakL = std::max (run.maxPeakL, processor.blockPeakL.load());
        run.maxPeakR = std::max (run.maxPeakR, processor.blockPeakR.load());
        done += n;

        // Draining on every block keeps the queue from filling while the encoding thread runs.
        drainQueue (queue, run.packets);
        // Stay well inside the ring and the queue: the encoding thread runs at its own pace.
        while (engine.getWritePosition() - engine.getReadPosition() > 8192)
        {
            std::this_thread::sleep_for (std::chrono::microseconds (200));
            drainQueue (queue, run.packets);
        }
    }
    // Counted in samples per channel, not across channels.
    run.inputSamples = total;

    // Let the thread finish the last chunks and frames.
    waitFor ([&] {
        drainQueue (queue, run.packets);
        return engine.getReadPosition() == engine.getWritePosition();
    }, 5000);
    // The rings being empty doesn't mean the last frame is encoded yet, so a second wait holds
    // until the packet count matches the engine's own count.
    waitFor ([&] {
        drainQueue (queue, run.packets);
        return run.packets.size() == engine.getPacketsEncoded();
    }, 5000);
    // A short pause, then one last drain, catches anything that arrives after the counts match.
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    drainQueue (queue, run.packets);
    return run;
}
} // namespace audiotest
