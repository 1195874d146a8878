#pragma once

// Helpers of the audio tests: a hand-driven clock for the audio road, signal generators, an Opus
// decoder and the measurements the round-trip checks use (dominant frequency, level).

#include "core/AudioEngine.h"
#include "core/PluginProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace audiotest
{
// Replaces the audio road's clock while alive; time moves only when the test says so.
class FakeClock
{
public:
    explicit FakeClock (int64_t startNs = 1000LL * 1000000000LL);
    ~FakeClock();

    void advanceNs (int64_t ns) { now.fetch_add (ns); }
    void advanceSeconds (double s) { advanceNs ((int64_t) (s * 1.0e9 + 0.5)); }
    int64_t nowNs() const { return now.load(); }
    int64_t nowMs() const { return now.load() / 1000000; }

private:
    static int64_t read();
    static std::atomic<int64_t> now;
};

// A juce::Logger that drops everything (keeps stderr quiet in tests that overflow on purpose).
class QuietLogger : public juce::Logger
{
public:
    QuietLogger() : previous (juce::Logger::getCurrentLogger()) { juce::Logger::setCurrentLogger (this); }
    ~QuietLogger() override { juce::Logger::setCurrentLogger (previous); }

private:
    void logMessage (const juce::String&) override {}
    juce::Logger* previous;
};

// Waits (polling every millisecond) until the predicate holds; false after the time-out.
bool waitFor (const std::function<bool()>& predicate, int timeoutMs);

// Waits until the encoding thread has taken everything written into the engine's rings.
bool waitConsumed (AudioEngine& engine, int timeoutMs = 5000);

// Pops and keeps every packet in the queue; returns how many were popped.
int drainQueue (LockFreeQueue<AudioPacket*>& queue, std::vector<AudioPacket>& into);

struct Decoded
{
    std::vector<float> left, right;   // 48000 Hz
    std::vector<int> samplesPerPacket;
    bool decodeFailed = false;
};
Decoded decodePackets (const std::vector<AudioPacket>& packets);

// Frequency (Hz) of the strongest component in x[start, start + length), resolved well below 0.1 Hz.
double dominantFrequency (const std::vector<float>& x, size_t start, size_t length, double rate);
// Amplitude spectrum of x[start, start + n) (n the largest power of two within length), Blackman-
// Harris window: a sine of amplitude A reads A at its frequency.
struct Spectrum
{
    double binHz = 0.0;
    double windowSum = 0.0;
    std::vector<double> amplitude;   // per bin, from 0 Hz
    std::vector<double> windowed;
    // The amplitude of a sine at exactly hz (a DFT at that one frequency).
    double toneAmplitude (double hz, double rate) const;
    // The largest bin in [fromHz, toHz], leaving out the bins within skipWidthHz of skipAroundHz.
    double largestBetween (double fromHz, double toHz, double skipAroundHz = -1.0e9, double skipWidthHz = 0.0) const;
};
Spectrum spectrumOf (const std::vector<float>& x, size_t start, size_t length, double rate);
double rmsOf (const std::vector<float>& x, size_t start, size_t length);
float peakOf (const std::vector<float>& x, size_t start, size_t length);
double toDb (double linear);

// Feeds `seconds` of audio through a prepared processor in real-time steps of the fake clock,
// popping its packet queue as it goes, until the engine has consumed and encoded everything.
struct StreamRun
{
    std::vector<AudioPacket> packets;
    int64_t inputSamples = 0;
    float maxPeakL = 0.0f, maxPeakR = 0.0f;
    std::vector<float> hostOutL;   // what the host hears, channel 0
};
using SignalFn = std::function<float (int channel, int64_t sampleIndex)>;
StreamRun streamThrough (TorvelveyAudioProcessor& processor, FakeClock& clock, double rate, int channels,
                         double seconds, const SignalFn& signal, int blockSize = 512);

SignalFn twoSines (double rate, double leftHz, double rightHz, float amplitude);
} // namespace audiotest
