// Audio pipeline benchmarks. Each figure is printed beside an anchor measured in the same run:
//  - processBlock cost per stereo block (unity, gain, mute, beep) against a plain copy of the block,
//    and the stream pass alone in each of its variants;
//  - encoding-thread CPU per second of audio, fed as fast as it takes it, against raw
//    opus_encode_float on the same frames;
//  - a host in real time (idle, 44.1/48/96 kHz, small and bursty blocks): encoding-thread CPU and
//    wake-ups against raw libopus woken once per frame, frame complete -> packet in the queue, and
//    what processBlock costs the audio thread.
// The program runs with HOME pointed at a fresh temporary folder, like the tests.

#include "core/AudioEngine.h"
#include "core/PluginProcessor.h"
#include "core/StreamSamples.h"
#include "../tests/common/SandboxHome.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>
#include <opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

namespace
{
//==============================================================================
// The audio road's clock, moved on by each block's duration so the speed windows see a host that
// runs in real time although the benchmark calls far faster.
std::atomic<int64_t> benchNow { 1000LL * 1000000000LL };
std::atomic<int64_t> benchStep { 0 };
int64_t benchClock()
{
    return benchNow.fetch_add (benchStep.load (std::memory_order_relaxed), std::memory_order_relaxed);
}

double threadCpuSeconds()
{
    timespec ts {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1.0e-9;
}

class QuietLogger : public juce::Logger
{
    void logMessage (const juce::String&) override {}
};

float testSignal (int channel, double t)
{
    // Music-like enough for the encoder: a few partials per channel and a little noise.
    const double base = channel == 0 ? 220.0 : 330.0;
    double v = 0.0;
    for (int h = 1; h <= 6; ++h)
        v += std::sin (2.0 * M_PI * base * h * t + h) / (double) h;
    const auto noise = (double) ((uint32_t) (t * 1.0e6 * 2654435761.0) % 1000) / 1000.0 - 0.5;
    return (float) (0.2 * v + 0.02 * noise);
}

//==============================================================================
// 1. processBlock per stereo block.
enum class Mode { unity, gain, mute, beep };
const char* modeName (Mode m)
{
    switch (m)
    {
        case Mode::unity: return "unity";
        case Mode::gain: return "gain";
        case Mode::mute: return "mute";
        case Mode::beep: return "beep";
    }
    return "?";
}

void processBlockBench (benchmark::State& state, int blockSize, Mode mode)
{
    tv::testing::setAudioClock (&benchClock);
    benchStep = (int64_t) blockSize * 1000000000LL / 48000;

    TorvelveyAudioProcessor processor;
    processor.prepareToPlay (48000.0, 512);
    // The engine's thread stays stopped: processBlock still writes the rings, and the figure is
    // the audio thread's own cost, without a reader being lapped a thousand times a second.
    processor.audioEngine->releaseResources();
    processor.setStreamingGain (mode == Mode::gain ? -6.0f : 0.0f);
    processor.muted = (mode == Mode::mute);

    juce::AudioBuffer<float> buffer (2, blockSize);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < blockSize; ++i)
            buffer.setSample (ch, i, testSignal (ch, i / 48000.0));
    juce::MidiBuffer midi;

    for (auto _ : state)
    {
        if (mode == Mode::beep && processor.beepSamplesRemaining.load (std::memory_order_relaxed) == 0)
            processor.beepRequestedAtMs.store (benchNow.load() / 1000000, std::memory_order_relaxed);
        processor.processBlock (buffer, midi);
        benchmark::ClobberMemory();
    }
    if (processor.fasterThanRealtime.load())
        state.SkipWithError ("speed windows latched: the stream path did not run");
    tv::testing::setAudioClock (nullptr);
}

void copyAnchorBench (benchmark::State& state, int blockSize)
{
    juce::AudioBuffer<float> buffer (2, blockSize), copy (2, 8192);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < blockSize; ++i)
            buffer.setSample (ch, i, testSignal (ch, i / 48000.0));
    for (auto _ : state)
    {
        juce::FloatVectorOperations::copy (copy.getWritePointer (0), buffer.getReadPointer (0), blockSize);
        juce::FloatVectorOperations::copy (copy.getWritePointer (1), buffer.getReadPointer (1), blockSize);
        benchmark::ClobberMemory();
    }
}

// The stream copy's pass alone (gain, cleaning, peak) in each variant, both channels of a block
// written into rings of the engine's size at an advancing position, as the engine writes them:
// where the pass's own share of processBlock goes.
using StreamPassFn = float (*) (const float*, float*, int, float, bool);
void streamPassBench (benchmark::State& state, int blockSize, StreamPassFn pass)
{
    juce::AudioBuffer<float> buffer (2, blockSize);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < blockSize; ++i)
            buffer.setSample (ch, i, testSignal (ch, i / 48000.0));
    std::vector<float> ringL (AudioEngine::kRingSize), ringR (AudioEngine::kRingSize);
    uint64_t pos = 0;
    for (auto _ : state)
    {
        const auto at = (size_t) (pos & AudioEngine::kRingMask);
        benchmark::DoNotOptimize (pass (buffer.getReadPointer (0), ringL.data() + at, blockSize, 1.0f, false));
        benchmark::DoNotOptimize (pass (buffer.getReadPointer (1), ringR.data() + at, blockSize, 1.0f, false));
        benchmark::ClobberMemory();
        pos += (uint64_t) blockSize;
    }
}

std::vector<std::pair<std::string, StreamPassFn>> streamPasses()
{
    std::vector<std::pair<std::string, StreamPassFn>> passes { { "portable", &tv::stream::processPortable } };
#if defined(TV_STREAM_HAS_SSE2)
    passes.emplace_back ("sse2", &tv::stream::processSse2);
#endif
#if defined(TV_STREAM_HAS_AVX)
    if (tv::stream::hasAvx())
        passes.emplace_back ("avx", &tv::stream::processAvx);
#endif
    passes.emplace_back ("chosen", &tv::stream::process);
    return passes;
}

//==============================================================================
// 2. Encoding-thread CPU per second of audio.
constexpr double kEncodeSeconds = 6.0;

struct Signal
{
    std::vector<float> left, right;
};

// The same music-like audio at any rate, made once (the feeder only copies it).
const Signal& signalAt (double rate)
{
    static std::map<int, Signal> made;
    auto& sig = made[(int) rate];
    if (sig.left.empty())
    {
        const auto n = (size_t) (kEncodeSeconds * rate);
        sig.left.resize (n);
        sig.right.resize (n);
        for (size_t i = 0; i < n; ++i)
        {
            sig.left[i] = testSignal (0, (double) i / rate);
            sig.right[i] = testSignal (1, (double) i / rate);
        }
    }
    return sig;
}

// The host-rate audio turned into 48000 Hz once, outside any timing, with the engine's resampler:
// what the encoder is given in the engine at that rate (its content, and so libopus's work, differs
// a little from the audio made at 48000 Hz).
const Signal& resampledFrom (double rate)
{
    static std::map<int, Signal> made;
    auto& out = made[(int) rate];
    if (out.left.empty())
    {
        const auto& sig = signalAt (rate);
        tv::StereoResampler resampler;
        resampler.prepare (rate);
        std::vector<float> pcm (2 * 65536);
        for (size_t pos = 0; pos < sig.left.size(); pos += 4096)
        {
            const int n = (int) std::min<size_t> (4096, sig.left.size() - pos);
            const auto r = resampler.process (sig.left.data() + pos, sig.right.data() + pos, n, pcm.data(), 65536);
            for (int i = 0; i < r.produced; ++i)
            {
                out.left.push_back (pcm[2 * (size_t) i]);
                out.right.push_back (pcm[2 * (size_t) i + 1]);
            }
        }
    }
    return out;
}

double rawOpusCpuPerSecond (int bitrate, double rate = 48000.0)
{
    const auto& sig = std::abs (rate - 48000.0) <= 0.5 ? signalAt (48000.0) : resampledFrom (rate);
    int error = 0;
    ::OpusEncoder* enc = opus_encoder_create (48000, 2, OPUS_APPLICATION_AUDIO, &error);
    opus_encoder_ctl (enc, OPUS_SET_BITRATE (bitrate));
    const int frames = (int) std::min<size_t> ((size_t) (kEncodeSeconds * 50), sig.left.size() / 960);
    std::vector<float> pcm (1920);
    std::vector<unsigned char> out (4000);
    const double start = threadCpuSeconds();
    for (int f = 0; f < frames; ++f)
    {
        // Interleaved into one small buffer per frame, as the encoder gets it in the engine.
        for (size_t i = 0; i < 960; ++i)
        {
            pcm[2 * i] = sig.left[(size_t) f * 960 + i];
            pcm[2 * i + 1] = sig.right[(size_t) f * 960 + i];
        }
        benchmark::DoNotOptimize (opus_encode_float (enc, pcm.data(), 960, out.data(), 4000));
    }
    const double used = threadCpuSeconds() - start;
    opus_encoder_destroy (enc);
    return used / (frames * 0.02);
}

// JUCE's Lagrange interpolator alone on the same audio, both channels, in the engine's chunks: the
// cost of the unfiltered interpolation the stream once had, beside the resampler's.
double lagrangeCpuPerSecond (double rate)
{
    if (std::abs (rate - 48000.0) <= 0.5)
        return 0.0;
    const auto& sig = signalAt (rate);
    const double ratio = rate / 48000.0;
    std::vector<float> out (8192);
    const double start = threadCpuSeconds();
    for (const auto* channel : { &sig.left, &sig.right })
    {
        juce::LagrangeInterpolator interpolator;
        size_t pos = 0;
        while (pos + 4096 <= channel->size())
        {
            const int count = (int) ((4096 - 6) / ratio);
            pos += (size_t) interpolator.process (ratio, channel->data() + pos, out.data(), count);
            benchmark::DoNotOptimize (out.data());
        }
    }
    return (threadCpuSeconds() - start) / kEncodeSeconds;
}

// The engine's own resampler alone on the same audio, in the engine's chunks.
double resamplerCpuPerSecond (double rate)
{
    if (std::abs (rate - 48000.0) <= 0.5)
        return 0.0;
    const auto& sig = signalAt (rate);
    const double ratio = rate / 48000.0;
    std::vector<float> out (2 * 8192);
    tv::StereoResampler resampler;
    resampler.prepare (rate);
    const double start = threadCpuSeconds();
    for (size_t pos = 0; pos + AudioEngine::kChunkSamples <= sig.left.size(); pos += AudioEngine::kChunkSamples)
    {
        resampler.process (sig.left.data() + pos, sig.right.data() + pos, AudioEngine::kChunkSamples, out.data(), 8192);
        benchmark::DoNotOptimize (out.data());
    }
    return (threadCpuSeconds() - start) / kEncodeSeconds;
}

double engineCpuPerSecond (double rate, int bitrate, int& packetsOut, double& bytesPerPacketOut)
{
    const auto& sig = signalAt (rate);
    AudioEngine engine;
    LockFreeQueue<AudioPacket*> queue;
    engine.packetQueue = &queue;
    engine.prepareToPlay (rate, 512);
    engine.setEncoderBitrate (bitrate);
    std::this_thread::sleep_for (std::chrono::milliseconds (5));   // the thread takes the bitrate

    const auto total = (int64_t) sig.left.size();
    int packets = 0;
    size_t bytes = 0;
    auto drain = [&] {
        AudioPacket* p = nullptr;
        while (queue.pop (p))
        {
            bytes += p->data.size();
            delete p;
            ++packets;
        }
    };

    // Keep the ring between a half and three quarters full: the thread always finds work (so the
    // figure is the encoding work alone, without sleeps and wake-ups) and never overflows.
    const double startCpu = engine.encodingThreadCpuSeconds();
    for (int64_t done = 0; done < total;)
    {
        drain();
        if (engine.getWritePosition() - engine.getReadPosition() > 32768)
        {
            std::this_thread::sleep_for (std::chrono::microseconds (100));
            continue;
        }
        const int n = (int) std::min<int64_t> (16384, total - done);
        for (int off = 0; off < n; off += 512)
            engine.processBlock (sig.left.data() + done + off, sig.right.data() + done + off, std::min (512, n - off));
        done += n;
    }
    const int expected = (int) (kEncodeSeconds * 50) - 2;
    while (engine.getReadPosition() != engine.getWritePosition() || (int) engine.getPacketsEncoded() < expected)
    {
        drain();
        std::this_thread::sleep_for (std::chrono::microseconds (100));
    }
    const double used = engine.encodingThreadCpuSeconds() - startCpu;
    engine.releaseResources();
    drain();
    packetsOut = packets;
    bytesPerPacketOut = packets > 0 ? (double) bytes / packets : 0.0;
    return used / kEncodeSeconds;
}

double median (std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort (v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

double minimum (const std::vector<double>& v)
{
    return v.empty() ? 0.0 : *std::min_element (v.begin(), v.end());
}

// Engine, raw libopus and the interpolator alternate, eleven times each, so that all see the same
// machine; the minimum of each is the least disturbed by other work on the machine.
void encodeCpuBench (benchmark::State& state, double rate, int bitrate)
{
    std::vector<double> engine, raw, rawSameAudio, lagrange, resampler, ratios;
    int packets = 0;
    double bytesPerPacket = 0.0;
    for (auto _ : state)
    {
        for (int rep = 0; rep < 11; ++rep)
        {
            engine.push_back (engineCpuPerSecond (rate, bitrate, packets, bytesPerPacket));
            raw.push_back (rawOpusCpuPerSecond (bitrate));
            rawSameAudio.push_back (rawOpusCpuPerSecond (bitrate, rate));
            lagrange.push_back (lagrangeCpuPerSecond (rate));
            resampler.push_back (resamplerCpuPerSecond (rate));
            ratios.push_back (engine.back() / raw.back());
        }
    }
    state.counters["engine_ms_per_s"] = minimum (engine) * 1000.0;
    state.counters["raw_opus_ms_per_s"] = minimum (raw) * 1000.0;
    state.counters["raw_same_audio_ms_per_s"] = minimum (rawSameAudio) * 1000.0;
    state.counters["ratio_same_audio"] = minimum (engine) / minimum (rawSameAudio);
    state.counters["lagrange_ms_per_s"] = minimum (lagrange) * 1000.0;
    state.counters["resampler_ms_per_s"] = minimum (resampler) * 1000.0;
    state.counters["ratio"] = minimum (engine) / minimum (raw);
    state.counters["median_ratio"] = median (ratios);
    state.counters["packets"] = packets;
    state.counters["bytes_per_packet"] = bytesPerPacket;
    state.counters["engine_spread"] = minimum (engine) > 0.0 ? *std::max_element (engine.begin(), engine.end()) / minimum (engine) : 0.0;
    state.counters["raw_spread"] = minimum (raw) > 0.0 ? *std::max_element (raw.begin(), raw.end()) / minimum (raw) : 0.0;
}

//==============================================================================
// 3. A host that hands over its blocks in real time: the encoding thread's CPU per second of audio
//    and its wake-ups, beside raw libopus on the same audio in a thread woken once per frame (by the
//    host's thread, in a run of its own, and by a timer, alongside); the time from the processBlock
//    that completes a frame to the packet in the queue; and what processBlock costs the audio thread.
enum class Host { idle, steady, bursty };
struct Scenario
{
    const char* name;
    double rate;
    int block;
    Host host;
};
const Scenario kScenarios[] = {
    { "idle", 48000.0, 512, Host::idle },
    { "44100/512", 44100.0, 512, Host::steady },
    { "48000/512", 48000.0, 512, Host::steady },
    { "96000/512", 96000.0, 512, Host::steady },
    { "48000/64", 48000.0, 64, Host::steady },
    // Four 128-sample blocks back to back every 10.7 ms, as hosts do that split a larger device
    // buffer: the rhythm a prediction has to cope with.
    { "48000/128x4", 48000.0, 128, Host::bursty },
};


constexpr double kRealtimeSeconds = 3.0;
constexpr int kRealtimeRounds = 3;
constexpr int kRealtimeBitrate = 256000;

// The kernel thread id of the engine's thread, found by its name (one engine runs at a time here).
int encodingThreadTid()
{
    for (const auto& entry : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
        if (entry.getChildFile ("comm").loadFileAsString().trim() == "TorvelVeyEncode")
            return entry.getFileName().getIntValue();
    return -1;
}

// How often the thread has gone to sleep so far: each sleep ends in one wake-up.
long voluntarySwitches (int tid)
{
    if (tid < 0)
        return 0;
    const auto status = juce::File ("/proc/self/task/" + juce::String (tid) + "/status").loadFileAsString();
    return status.fromFirstOccurrenceOf ("voluntary_ctxt_switches:", false, false).trim().getLargeIntValue();
}

struct RealtimeRun
{
    double engineCpuMsPerS = 0.0, wakesPerS = 0.0, rawCpuMsPerS = 0.0, anchorCpuMsPerS = 0.0, audioCpuMsPerS = 0.0;
    std::vector<double> latencyUs, blockNs;
    int lost = 0;
    bool realtimeFeeder = false;
};

// What the engine hands libopus at a host rate: the audio made at 48000 Hz, else the host-rate
// audio through the engine's resampler, done beforehand. libopus's own work depends on the audio
// (this signal costs it over a tenth more at 44100 Hz than at 48000 Hz), so an anchor that encodes
// anything else would count that difference as the engine's.
const Signal& encodedAudio (double rate)
{
    return std::abs (rate - 48000.0) <= 0.5 ? signalAt (48000.0) : resampledFrom (rate);
}

// libopus alone, woken by a timer at each 20 ms frame boundary, on `sig`.
double anchorThread (const Signal& sig, const std::atomic<bool>& stop, std::chrono::steady_clock::time_point start)
{
    int error = 0;
    ::OpusEncoder* enc = opus_encoder_create (48000, 2, OPUS_APPLICATION_AUDIO, &error);
    opus_encoder_ctl (enc, OPUS_SET_BITRATE (kRealtimeBitrate));
    std::vector<float> pcm (1920);
    std::vector<unsigned char> out (4000);
    const size_t frames = sig.left.size() / 960;
    const double cpu0 = threadCpuSeconds();
    double seconds = 0.0;
    for (size_t f = 0; ! stop.load (std::memory_order_relaxed); ++f)
    {
        std::this_thread::sleep_until (start + std::chrono::milliseconds (20 * (f + 1)));
        const size_t base = (f % frames) * 960;
        for (size_t i = 0; i < 960; ++i)
        {
            pcm[2 * i] = sig.left[base + i];
            pcm[2 * i + 1] = sig.right[base + i];
        }
        benchmark::DoNotOptimize (opus_encode_float (enc, pcm.data(), 960, out.data(), 4000));
        seconds += 0.02;
    }
    const double used = threadCpuSeconds() - cpu0;
    opus_encoder_destroy (enc);
    return seconds > 0.0 ? used / seconds * 1000.0 : 0.0;
}

// libopus alone in a thread that the host's thread wakes (one futex wake) each time a frame is
// complete: the floor for any encoding thread that is woken once per frame.
class RawOpusWoken
{
public:
    RawOpusWoken (const Signal& audio, std::vector<std::chrono::steady_clock::time_point>& arrivedAt)
        : sig (audio), arrived (arrivedAt)
    {
        int error = 0;
        enc = opus_encoder_create (48000, 2, OPUS_APPLICATION_AUDIO, &error);
        opus_encoder_ctl (enc, OPUS_SET_BITRATE (kRealtimeBitrate));
        thread = std::thread ([this] { run(); });
        while (tid.load() == 0)
            std::this_thread::yield();
    }
    ~RawOpusWoken()
    {
        stop.store (true, std::memory_order_seq_cst);
        flag.wake();
        thread.join();
        opus_encoder_destroy (enc);
    }

    // Host's thread: one more frame is complete.
    void frameComplete()
    {
        ready.store (ready.load (std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
        flag.wake();
    }

    double cpuSeconds()
    {
        clockid_t clock {};
        timespec ts {};
        pthread_getcpuclockid (thread.native_handle(), &clock);
        clock_gettime (clock, &ts);
        return (double) ts.tv_sec + (double) ts.tv_nsec * 1.0e-9;
    }
    int threadId() const { return tid.load(); }

private:
    void run()
    {
        tid = (int) ::gettid();
        const uint64_t frames = sig.left.size() / 960;
        std::vector<float> pcm (1920);
        std::vector<unsigned char> out (4000);
        uint64_t done = 0;
        while (! stop.load (std::memory_order_seq_cst))
        {
            flag.arm();
            if (ready.load (std::memory_order_seq_cst) <= done && ! stop.load (std::memory_order_seq_cst))
                flag.sleepFor (AudioEngine::kIdleWaitNs);
            else
                flag.disarm();
            for (const uint64_t upTo = ready.load (std::memory_order_acquire); done < upTo; ++done)
            {
                const size_t base = (size_t) (done % frames) * 960;
                for (size_t i = 0; i < 960; ++i)
                {
                    pcm[2 * i] = sig.left[base + i];
                    pcm[2 * i + 1] = sig.right[base + i];
                }
                benchmark::DoNotOptimize (opus_encode_float (enc, pcm.data(), 960, out.data(), 4000));
                if (done < arrived.size())
                    arrived[(size_t) done] = std::chrono::steady_clock::now();
            }
        }
    }

    const Signal& sig;
    std::vector<std::chrono::steady_clock::time_point>& arrived;
    ::OpusEncoder* enc = nullptr;
    tv::WakeFlag flag;
    std::atomic<uint64_t> ready { 0 };
    std::atomic<bool> stop { false };
    std::atomic<int> tid { 0 };
    std::thread thread;
};

// Runs fn on a thread at real-time priority, as hosts run their audio threads (falls back to a
// normal thread where that is not allowed); returns whether it got the priority.
bool onRealtimeThread (const std::function<void()>& fn)
{
    bool got = false;
    std::thread ([&] {
        sched_param param {};
        param.sched_priority = 70;
        got = pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) == 0;
        fn();
    }).join();
    return got;
}

// The engine, or libopus alone woken by the host's thread: on the audio the engine encodes, or
// (away from 48000 Hz, for comparison with earlier figures) on the audio made at 48000 Hz.
enum class Encoder { engine, rawOpus, rawOpus48k };

RealtimeRun realtimeRun (const Scenario& sc, Encoder encoderKind)
{
    const bool rawOpus = encoderKind != Encoder::engine;
    const Signal& audio = encoderKind == Encoder::rawOpus48k ? signalAt (48000.0) : encodedAudio (sc.rate);
    using Clock = std::chrono::steady_clock;
    RealtimeRun result;

    const int expectedFrames = (int) (kRealtimeSeconds * 50.0) + 4;
    std::vector<Clock::time_point> arrived ((size_t) expectedFrames);

    AudioEngine engine;
    LockFreeQueue<AudioPacket*> queue;
    std::unique_ptr<RawOpusWoken> raw;
    int tid = -1;
    std::function<double()> encoderCpu;
    if (! rawOpus)
    {
        engine.packetQueue = &queue;
        engine.prepareToPlay (sc.rate, sc.block);
        engine.setEncoderBitrate (kRealtimeBitrate);
        std::this_thread::sleep_for (std::chrono::milliseconds (30));
        tid = encodingThreadTid();
        encoderCpu = [&] { return engine.encodingThreadCpuSeconds(); };
    }
    else
    {
        raw = std::make_unique<RawOpusWoken> (audio, arrived);
        tid = raw->threadId();
        encoderCpu = [&] { return raw->cpuSeconds(); };
    }

    if (sc.host == Host::idle)
    {
        const double cpu0 = encoderCpu();
        const long switches0 = voluntarySwitches (tid);
        std::this_thread::sleep_for (std::chrono::duration<double> (kRealtimeSeconds));
        result.engineCpuMsPerS = (encoderCpu() - cpu0) / kRealtimeSeconds * 1000.0;
        result.wakesPerS = (double) (voluntarySwitches (tid) - switches0) / kRealtimeSeconds;
        engine.releaseResources();
        return result;
    }

    const auto& sig = signalAt (sc.rate);
    const int blocks = (int) (kRealtimeSeconds * sc.rate / sc.block);
    // The consumer looks every 50 us at real-time priority, so that a busy machine does not hold
    // it back and add its own delay to the engine's.
    std::atomic<bool> stop { false };
    std::thread consumer ([&] {
        sched_param param {};
        param.sched_priority = 60;
        pthread_setschedparam (pthread_self(), SCHED_FIFO, &param);
        AudioPacket* p = nullptr;
        while (! stop.load (std::memory_order_relaxed))
        {
            while (queue.pop (p))
            {
                if (p->sequence < arrived.size())
                    arrived[p->sequence] = Clock::now();
                delete p;
            }
            std::this_thread::sleep_for (std::chrono::microseconds (50));
        }
    });

    // Frame k is complete once the host has written the input it is made of: (k + 1) x 960
    // samples at 48000 Hz; through the resampler, once a resampler fed the same blocks has given
    // (k + 1) x 960 frames (its output comes in bursts and depends only on the input taken in).
    std::vector<uint64_t> completeAt;
    const bool resampling = std::abs (sc.rate - 48000.0) > 0.5;
    if (resampling)
    {
        tv::StereoResampler model;
        model.prepare (sc.rate);
        std::vector<float> pcm (2 * 65536);
        uint64_t fed = 0, made = 0;
        for (int b = 0; b < blocks; ++b)
        {
            const auto off = (size_t) fed % (sig.left.size() - (size_t) sc.block);
            made += (uint64_t) model.process (sig.left.data() + off, sig.right.data() + off, sc.block, pcm.data(), 65536).produced;
            fed += (uint64_t) sc.block;
            while ((completeAt.size() + 1) * 960 <= made)
                completeAt.push_back (fed);
        }
    }
    auto needFor = [&] (size_t k) {
        if (! resampling)
            return (uint64_t) ((k + 1) * 960);
        return k < completeAt.size() ? completeAt[k] : std::numeric_limits<uint64_t>::max();
    };

    const auto start = Clock::now() + std::chrono::milliseconds (20);
    double anchorMsPerS = 0.0;
    std::atomic<bool> anchorStop { false };
    std::thread anchor ([&] { anchorMsPerS = anchorThread (audio, anchorStop, start); });

    std::vector<Clock::time_point> handedAt ((size_t) blocks);
    std::vector<uint64_t> endAt ((size_t) blocks);
    result.blockNs.reserve ((size_t) blocks);
    const double cpu0 = encoderCpu();
    const long switches0 = voluntarySwitches (tid);
    double audioCpu = 0.0;
    uint64_t written = 0;
    result.realtimeFeeder = onRealtimeThread ([&] {
        const double audioCpu0 = threadCpuSeconds();
        const double blockSeconds = sc.block / sc.rate;
        size_t nextFrame = 0;
        for (int b = 0; b < blocks; ++b)
        {
            const int slot = sc.host == Host::bursty ? b - b % 4 : b;
            std::this_thread::sleep_until (start + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (slot * blockSeconds)));
            const auto off = (size_t) written % (sig.left.size() - (size_t) sc.block);
            const auto t0 = Clock::now();
            written += (uint64_t) sc.block;
            if (raw != nullptr)
            {
                for (; needFor (nextFrame) <= written; ++nextFrame)
                    raw->frameComplete();
            }
            else
            {
                engine.processBlock (sig.left.data() + off, sig.right.data() + off, sc.block);
            }
            const auto t1 = Clock::now();
            handedAt[(size_t) b] = t0;
            endAt[(size_t) b] = written;
            result.blockNs.push_back (std::chrono::duration<double, std::nano> (t1 - t0).count());
        }
        audioCpu = threadCpuSeconds() - audioCpu0;
    });
    std::this_thread::sleep_for (std::chrono::milliseconds (40));
    const double audioSeconds = (double) written / sc.rate;
    result.engineCpuMsPerS = (encoderCpu() - cpu0) / audioSeconds * 1000.0;
    result.wakesPerS = (double) (voluntarySwitches (tid) - switches0) / audioSeconds;
    result.audioCpuMsPerS = audioCpu / audioSeconds * 1000.0;
    anchorStop = true;
    anchor.join();
    result.anchorCpuMsPerS = anchorMsPerS;
    stop = true;
    consumer.join();
    engine.releaseResources();
    raw.reset();
    AudioPacket* p = nullptr;
    while (queue.pop (p))
        delete p;

    for (size_t k = 0; k < arrived.size(); ++k)
    {
        const auto it = std::lower_bound (endAt.begin(), endAt.end(), needFor (k));
        if (it == endAt.end())
            break;
        if (arrived[k] == Clock::time_point {})
        {
            ++result.lost;
            continue;
        }
        const auto completed = handedAt[(size_t) (it - endAt.begin())];
        result.latencyUs.push_back (std::chrono::duration<double, std::micro> (arrived[k] - completed).count());
    }
    return result;
}

double percentileOf (std::vector<double> v, double p)
{
    if (v.empty())
        return -1.0;
    std::sort (v.begin(), v.end());
    return v[(size_t) std::min ((double) v.size() - 1, p * (double) (v.size() - 1) + 0.5)];
}

// raw_48k: libopus on the audio made at 48000 Hz, run only where the host rate differs (the anchor
// of earlier figures, which counted libopus's own extra work on the resampled audio as the engine's).
const char* const kRealtimeRows[] = { "raw_opus", "raw_48k", "engine" };

bool resamples (const Scenario& sc)
{
    return std::abs (sc.rate - 48000.0) > 0.5;
}

// The engine and raw libopus take turns, round after round, so that both see the same machine.
void realtimeBench (benchmark::State& state, const Scenario& sc)
{
    std::map<std::string, std::vector<RealtimeRun>> runs;
    for (auto _ : state)
        for (int round = 0; round < kRealtimeRounds; ++round)
        {
            runs["raw_opus"].push_back (realtimeRun (sc, Encoder::rawOpus));
            if (resamples (sc))
                runs["raw_48k"].push_back (realtimeRun (sc, Encoder::rawOpus48k));
            runs["engine"].push_back (realtimeRun (sc, Encoder::engine));
        }

    const std::vector<std::string> names (std::begin (kRealtimeRows), std::end (kRealtimeRows));
    bool realtimeFeeder = true;
    for (const auto& name : names)
    {
        if (runs[name].empty())
            continue;
        const auto& mine = runs[name];
        const auto& rawRuns = runs["raw_opus"];
        const auto& raw48Runs = runs["raw_48k"];
        std::vector<double> cpu, wakes, anchorCpu, ratios, ratios48, timerRatios, audioCpu, latency, blockNs;
        int lost = 0;
        for (size_t i = 0; i < mine.size(); ++i)
        {
            const auto& r = mine[i];
            cpu.push_back (r.engineCpuMsPerS);
            wakes.push_back (r.wakesPerS);
            anchorCpu.push_back (r.anchorCpuMsPerS);
            if (i < rawRuns.size() && rawRuns[i].engineCpuMsPerS > 0.0)
                ratios.push_back (r.engineCpuMsPerS / rawRuns[i].engineCpuMsPerS);
            if (i < raw48Runs.size() && raw48Runs[i].engineCpuMsPerS > 0.0)
                ratios48.push_back (r.engineCpuMsPerS / raw48Runs[i].engineCpuMsPerS);
            if (r.anchorCpuMsPerS > 0.0)
                timerRatios.push_back (r.engineCpuMsPerS / r.anchorCpuMsPerS);
            audioCpu.push_back (r.audioCpuMsPerS);
            latency.insert (latency.end(), r.latencyUs.begin(), r.latencyUs.end());
            blockNs.insert (blockNs.end(), r.blockNs.begin(), r.blockNs.end());
            lost += r.lost;
            realtimeFeeder = realtimeFeeder && (sc.host == Host::idle || r.realtimeFeeder);
        }
        const std::string d = name + ".";
        state.counters[d + "cpu"] = median (cpu);
        state.counters[d + "wakes"] = median (wakes);
        state.counters[d + "anchor"] = median (anchorCpu);
        state.counters[d + "ratio"] = ratios.empty() ? 0.0 : median (ratios);
        state.counters[d + "ratio_48k"] = ratios48.empty() ? 0.0 : median (ratios48);
        state.counters[d + "ratio_min"] = ratios.empty() ? 0.0 : minimum (ratios);
        state.counters[d + "ratio_max"] = ratios.empty() ? 0.0 : *std::max_element (ratios.begin(), ratios.end());
        state.counters[d + "timer_ratio"] = timerRatios.empty() ? 0.0 : median (timerRatios);
        state.counters[d + "audio_cpu"] = median (audioCpu);
        state.counters[d + "lat_med"] = percentileOf (latency, 0.5);
        state.counters[d + "lat_p95"] = percentileOf (latency, 0.95);
        state.counters[d + "lat_max"] = percentileOf (latency, 1.0);
        state.counters[d + "lost"] = lost;
        double sum = 0.0;
        for (double ns : blockNs)
            sum += ns;
        state.counters[d + "blk_mean"] = blockNs.empty() ? 0.0 : sum / (double) blockNs.size();
        state.counters[d + "blk_p99"] = percentileOf (blockNs, 0.99);
        state.counters[d + "blk_max"] = percentileOf (blockNs, 1.0);
    }
    state.counters["realtime_feeder"] = realtimeFeeder ? 1.0 : 0.0;
}

//==============================================================================
// Prints the figures beside their anchors and targets after Google Benchmark's own table.
class SummaryReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);
        for (const auto& run : runs)
        {
            if (run.error_occurred)
                continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (! median && ! single)
                continue;
            Entry e;
            e.nsPerIteration = run.GetAdjustedRealTime() * unitToNs (run.time_unit);
            for (const auto& [name, counter] : run.counters)
                e.counters[name] = counter.value;
            entries[run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args)] = e;
        }
    }

    void printSummary() const
    {
        std::printf ("\n==== Audio pipeline figures (each beside its anchor from this run) ====\n");
        std::printf ("\nprocessBlock, stereo block, median of repetitions (target: <= 0.5 us per 512 samples, engine idle)\n");
        std::printf ("%-8s %-6s %12s %16s %14s %8s %s\n", "block", "mode", "us/block", "us/512 samples", "anchor copy us", "x anchor", "target");
        for (int size : { 32, 128, 512, 4096 })
        {
            const auto anchor = find ("anchor/copy_stereo/" + std::to_string (size));
            for (const char* mode : { "unity", "gain", "mute", "beep" })
            {
                const auto e = find ("processBlock/stereo/" + std::to_string (size) + "/" + mode);
                if (e.nsPerIteration <= 0.0)
                    continue;
                const double per512 = e.nsPerIteration / 1000.0 * 512.0 / size;
                std::printf ("%-8d %-6s %12.3f %16.3f %14.3f %8.1f %s\n", size, mode, e.nsPerIteration / 1000.0, per512,
                             anchor.nsPerIteration / 1000.0, e.nsPerIteration / std::max (1.0, anchor.nsPerIteration),
                             per512 <= 0.5 ? "ok" : "MISSED");
            }
        }

        std::printf ("\nThe stream pass alone (gain, cleaning, peak) per stereo block of 512, into rings of the engine's size\n");
        std::printf ("%-10s %12s %14s %8s\n", "pass", "us/block", "anchor copy us", "x anchor");
        {
            const auto anchor = find ("anchor/copy_stereo/512");
            for (const auto& [name, fn] : streamPasses())
            {
                const auto e = find ("streamPass/" + name + "/512");
                if (e.nsPerIteration > 0.0)
                    std::printf ("%-10s %12.3f %14.3f %8.1f\n", name.c_str(), e.nsPerIteration / 1000.0, anchor.nsPerIteration / 1000.0,
                                 e.nsPerIteration / std::max (1.0, anchor.nsPerIteration));
            }
        }

        std::printf ("\nEncoding-thread CPU per second of audio (target: <= 1.10 x raw libopus on the same audio, x raw')\n");
        std::printf ("(minimum over eleven alternating runs of %.0f s of audio each; the resampling alone is shown as a\n"
                     " second anchor: JUCE's Lagrange interpolator, which the stream once used, and the engine's resampler\n"
                     " (libsoxr, band-limited): it is part of the engine's work whenever the host rate is not 48000 Hz)\n",
                     kEncodeSeconds);
        std::printf (" raw = raw libopus on the audio made at 48000 Hz; raw' = raw libopus on this rate's audio after the\n"
                     " engine's resampler, done beforehand: the encoder's share of the work for the very audio the engine encodes)\n");
        std::printf ("%-8s %-8s %14s %16s %14s %12s %8s %14s %8s %16s %12s %8s %s\n", "rate", "kbit/s", "engine ms/s", "raw opus ms/s",
                     "Lagrange ms/s", "ours ms/s", "x raw", "median x raw", "B/pkt", "max/min eng,raw", "raw' ms/s", "x raw'",
                     "target");
        for (int rate : { 48000, 44100, 96000 })
            for (int kbps : { 128, 256, 320 })
            {
                const auto e = find ("encodeCpu/" + std::to_string (rate) + "/" + std::to_string (kbps));
                if (e.counters.empty())
                    continue;
                const double ratio = e.counters.at ("ratio");
                std::printf ("%-8d %-8d %14.3f %16.3f %14.3f %12.3f %8.3f %14.3f %8.0f %8.2f,%-7.2f %12.3f %8.3f %s\n", rate, kbps,
                             e.counters.at ("engine_ms_per_s"), e.counters.at ("raw_opus_ms_per_s"),
                             e.counters.at ("lagrange_ms_per_s"), e.counters.at ("resampler_ms_per_s"), ratio,
                             e.counters.at ("median_ratio"), e.counters.at ("bytes_per_packet"), e.counters.at ("engine_spread"),
                             e.counters.at ("raw_spread"), e.counters.at ("raw_same_audio_ms_per_s"),
                             e.counters.at ("ratio_same_audio"), e.counters.at ("ratio_same_audio") <= 1.10 ? "ok" : "MISSED");
            }

        std::printf ("\nHost in real time (its thread at real-time priority), %d kbit/s. Encoding thread: CPU per s of audio and\n"
                     "wake-ups per s (the engine's thread sleeps until the audio thread wakes it for a complete frame);\n"
                     "ratio = its CPU / raw libopus in a thread that the host's thread wakes once per frame\n"
                     "(raw_opus row, on the audio the engine encodes, same round; target <= 1.1 at every rate), with its\n"
                     "spread over the rounds; x48k = against raw libopus on the audio made at 48000 Hz (raw_48k row, away\n"
                     "from 48000 Hz only); t-ratio = against raw libopus woken by a timer every 20 ms, run alongside.\n"
                     "Frame complete -> packet in the queue (target: median and p95 <= 2 ms).\n"
                     "processBlock (per block) and the audio thread's CPU. Medians over %d rounds of %.0f s; latencies and\n"
                     "block costs pooled.\n",
                     kRealtimeBitrate / 1000, kRealtimeRounds, kRealtimeSeconds);
        std::printf ("%-12s %-10s %9s %8s %6s %11s %6s %8s %9s %9s %9s %5s %9s %9s %9s %9s %s\n", "host", "thread", "enc ms/s",
                     "wakes/s", "ratio", "min-max", "x48k", "t-ratio", "lat med", "lat p95", "lat max", "lost", "blk mean", "blk p99",
                     "blk max", "aud ms/s", "target");
        std::printf ("%-12s %-10s %9s %8s %6s %11s %6s %8s %9s %9s %9s %5s %9s %9s %9s %9s\n", "", "", "", "", "", "", "", "", "us", "us",
                     "us", "", "ns", "ns", "ns", "");
        for (const auto& sc : kScenarios)
        {
            const auto e = find (std::string ("realtime/") + sc.name);
            if (e.counters.empty())
                continue;
            if (e.counters.at ("realtime_feeder") < 0.5)
                std::printf ("(%s: the host thread could not get real-time priority)\n", sc.name);
            for (const std::string name : kRealtimeRows)
            {
                const std::string d = name + ".";
                if (e.counters.count (d + "cpu") == 0)
                    continue;
                auto c = [&] (const char* key) { return e.counters.at (d + key); };
                if (sc.host == Host::idle)
                {
                    std::printf ("%-12s %-10s %9.3f %8.1f\n", sc.name, name.c_str(), c ("cpu"), c ("wakes"));
                    continue;
                }
                const bool ok = c ("ratio") <= 1.1 && c ("lat_med") <= 2000.0 && c ("lat_p95") <= 2000.0 && c ("lost") == 0;
                const std::string spread = juce::String::formatted ("%.2f-%.2f", c ("ratio_min"), c ("ratio_max")).toStdString();
                const std::string x48 = c ("ratio_48k") > 0.0 ? juce::String::formatted ("%.2f", c ("ratio_48k")).toStdString() : "-";
                std::printf ("%-12s %-10s %9.3f %8.1f %6.2f %11s %6s %8.2f %9.0f %9.0f %9.0f %5.0f %9.0f %9.0f %9.0f %9.3f %s\n", sc.name,
                             name.c_str(), c ("cpu"), c ("wakes"), c ("ratio"), spread.c_str(), x48.c_str(), c ("timer_ratio"),
                             c ("lat_med"), c ("lat_p95"), c ("lat_max"), c ("lost"), c ("blk_mean"), c ("blk_p99"), c ("blk_max"),
                             c ("audio_cpu"), name == "engine" ? (ok ? "ok" : "MISSED") : "anchor");
            }
        }
        std::printf ("\n");
    }

private:
    struct Entry
    {
        double nsPerIteration = 0.0;
        std::map<std::string, double> counters;
    };

    static double unitToNs (benchmark::TimeUnit unit)
    {
        switch (unit)
        {
            case benchmark::kNanosecond: return 1.0;
            case benchmark::kMicrosecond: return 1.0e3;
            case benchmark::kMillisecond: return 1.0e6;
            case benchmark::kSecond: return 1.0e9;
        }
        return 1.0;
    }

    Entry find (const std::string& name) const
    {
        const auto it = entries.find (name);
        return it != entries.end() ? it->second : Entry {};
    }

    std::map<std::string, Entry> entries;
};

void registerAll()
{
    for (int size : { 32, 128, 512, 4096 })
    {
        benchmark::RegisterBenchmark (("anchor/copy_stereo/" + std::to_string (size)).c_str(),
                                      [size] (benchmark::State& s) { copyAnchorBench (s, size); })
            ->Repetitions (9)->ReportAggregatesOnly (true)->MinTime (0.05);
        for (Mode mode : { Mode::unity, Mode::gain, Mode::mute, Mode::beep })
            benchmark::RegisterBenchmark (("processBlock/stereo/" + std::to_string (size) + "/" + modeName (mode)).c_str(),
                                          [size, mode] (benchmark::State& s) { processBlockBench (s, size, mode); })
                ->Repetitions (9)->ReportAggregatesOnly (true)->MinTime (0.05);
    }

    for (const auto& [name, fn] : streamPasses())
        benchmark::RegisterBenchmark (("streamPass/" + name + "/512").c_str(),
                                      [pass = fn] (benchmark::State& s) { streamPassBench (s, 512, pass); })
            ->Repetitions (9)->ReportAggregatesOnly (true)->MinTime (0.05);

    for (int rate : { 48000, 44100, 96000 })
        for (int kbps : { 128, 256, 320 })
            benchmark::RegisterBenchmark (("encodeCpu/" + std::to_string (rate) + "/" + std::to_string (kbps)).c_str(),
                                          [rate, kbps] (benchmark::State& s) { encodeCpuBench (s, rate, kbps * 1000); })
                ->Iterations (1)->Unit (benchmark::kMillisecond);

    for (const auto& sc : kScenarios)
        benchmark::RegisterBenchmark ((std::string ("realtime/") + sc.name).c_str(),
                                      [&sc] (benchmark::State& s) { realtimeBench (s, sc); })
            ->Iterations (1)->Unit (benchmark::kMillisecond);
}
} // namespace

int main (int argc, char** argv)
{
    const auto home = tvtest::enterSandboxHome ("tvbench-home");
    if (home.empty())
        return 2;

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        QuietLogger quiet;
        juce::Logger::setCurrentLogger (&quiet);

        registerAll();
        benchmark::Initialize (&argc, argv);
        if (benchmark::ReportUnrecognizedArguments (argc, argv))
            result = 1;
        else
        {
            SummaryReporter reporter;
            benchmark::RunSpecifiedBenchmarks (&reporter);
            reporter.printSummary();
        }
        benchmark::Shutdown();
        juce::Logger::setCurrentLogger (nullptr);
    }

    juce::File (home).deleteRecursively();
    return result;
}
