// Audio pipeline benchmarks. Each figure is printed beside an anchor measured in the same run:
//  - processBlock cost per stereo block (unity, gain, mute, beep) against a plain copy of the block;
//  - encoding-thread CPU per second of audio against raw opus_encode_float on the same frames;
//  - time from the processBlock that completes a frame to the packet in the queue, against the
//    time libopus alone takes to encode one frame.
// The program runs with HOME pointed at a fresh temporary folder, like the tests.

#include "core/AudioEngine.h"
#include "core/PluginProcessor.h"
#include "../tests/common/SandboxHome.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>
#include <opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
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

double rawOpusCpuPerSecond (int bitrate)
{
    const auto& sig = signalAt (48000.0);
    int error = 0;
    ::OpusEncoder* enc = opus_encoder_create (48000, 2, OPUS_APPLICATION_AUDIO, &error);
    opus_encoder_ctl (enc, OPUS_SET_BITRATE (bitrate));
    const int frames = (int) (kEncodeSeconds * 50);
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
    return used / kEncodeSeconds;
}

// JUCE's Lagrange interpolator alone on the same audio, both channels, as the engine calls it.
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

    // Keep the ring between a half and three quarters full: the thread always finds work (an idle
    // pass would add a 1 ms sleep to its bill) and never overflows.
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
    std::vector<double> engine, raw, lagrange, ratios;
    int packets = 0;
    double bytesPerPacket = 0.0;
    for (auto _ : state)
    {
        for (int rep = 0; rep < 11; ++rep)
        {
            engine.push_back (engineCpuPerSecond (rate, bitrate, packets, bytesPerPacket));
            raw.push_back (rawOpusCpuPerSecond (bitrate));
            lagrange.push_back (lagrangeCpuPerSecond (rate));
            ratios.push_back (engine.back() / raw.back());
        }
    }
    state.counters["engine_ms_per_s"] = minimum (engine) * 1000.0;
    state.counters["raw_opus_ms_per_s"] = minimum (raw) * 1000.0;
    state.counters["lagrange_ms_per_s"] = minimum (lagrange) * 1000.0;
    state.counters["ratio"] = minimum (engine) / minimum (raw);
    state.counters["median_ratio"] = median (ratios);
    state.counters["packets"] = packets;
    state.counters["bytes_per_packet"] = bytesPerPacket;
    state.counters["engine_spread"] = minimum (engine) > 0.0 ? *std::max_element (engine.begin(), engine.end()) / minimum (engine) : 0.0;
    state.counters["raw_spread"] = minimum (raw) > 0.0 ? *std::max_element (raw.begin(), raw.end()) / minimum (raw) : 0.0;
}

//==============================================================================
// 3. From the processBlock that completes a frame to the packet in the queue, at 48 kHz.
void latencyBench (benchmark::State& state)
{
    constexpr int kFrames = 150;   // 3 s of audio, fed in real time in 10 ms blocks
    using Clock = std::chrono::steady_clock;
    std::vector<double> latenciesUs;
    std::vector<double> encodeUs;
    double realtimeCpuMsPerS = 0.0;

    for (auto _ : state)
    {
        AudioEngine engine;
        LockFreeQueue<AudioPacket*> queue;
        engine.packetQueue = &queue;
        engine.prepareToPlay (48000.0, 480);

        std::vector<Clock::time_point> completed (kFrames + 4), arrived (kFrames + 4);
        std::atomic<bool> stop { false };
        std::thread consumer ([&] {
            AudioPacket* p = nullptr;
            while (! stop.load (std::memory_order_relaxed))
            {
                if (queue.pop (p))
                {
                    if (p->sequence < arrived.size())
                        arrived[p->sequence] = Clock::now();
                    delete p;
                }
                else
                {
                    std::this_thread::yield();
                }
            }
        });

        std::vector<float> left (480), right (480);
        const double cpuAtStart = engine.encodingThreadCpuSeconds();
        auto next = Clock::now();
        int64_t written = 0;
        for (int block = 0; block < kFrames * 2; ++block)
        {
            std::this_thread::sleep_until (next);
            next += std::chrono::milliseconds (10);
            for (int i = 0; i < 480; ++i)
            {
                left[(size_t) i] = testSignal (0, (double) (written + i) / 48000.0);
                right[(size_t) i] = testSignal (1, (double) (written + i) / 48000.0);
            }
            engine.processBlock (left.data(), right.data(), 480);
            written += 480;
            if (written % 960 == 0)
                completed[(size_t) (written / 960 - 1)] = Clock::now();
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
        realtimeCpuMsPerS = (engine.encodingThreadCpuSeconds() - cpuAtStart) / (kFrames * 0.02) * 1000.0;
        stop = true;
        consumer.join();
        engine.releaseResources();

        for (int k = 0; k < kFrames; ++k)
            if (arrived[(size_t) k] != Clock::time_point {})
                latenciesUs.push_back (std::chrono::duration<double, std::micro> (arrived[(size_t) k] - completed[(size_t) k]).count());

        // Anchor: libopus alone on one frame of the same audio.
        int error = 0;
        ::OpusEncoder* enc = opus_encoder_create (48000, 2, OPUS_APPLICATION_AUDIO, &error);
        opus_encoder_ctl (enc, OPUS_SET_BITRATE (256000));
        std::vector<float> pcm (1920);
        std::vector<unsigned char> out (4000);
        for (int f = 0; f < kFrames; ++f)
        {
            for (int i = 0; i < 960; ++i)
            {
                pcm[(size_t) (2 * i)] = testSignal (0, (double) (f * 960 + i) / 48000.0);
                pcm[(size_t) (2 * i + 1)] = testSignal (1, (double) (f * 960 + i) / 48000.0);
            }
            const auto t0 = Clock::now();
            benchmark::DoNotOptimize (opus_encode_float (enc, pcm.data(), 960, out.data(), 4000));
            encodeUs.push_back (std::chrono::duration<double, std::micro> (Clock::now() - t0).count());
        }
        opus_encoder_destroy (enc);
    }

    auto percentile = [] (std::vector<double> v, double p) {
        if (v.empty())
            return -1.0;
        std::sort (v.begin(), v.end());
        return v[(size_t) std::min ((double) v.size() - 1, p * (double) (v.size() - 1) + 0.5)];
    };
    state.counters["median_us"] = percentile (latenciesUs, 0.5);
    state.counters["p95_us"] = percentile (latenciesUs, 0.95);
    state.counters["max_us"] = percentile (latenciesUs, 1.0);
    state.counters["frames"] = (double) latenciesUs.size();
    state.counters["anchor_encode_us"] = percentile (encodeUs, 0.5);
    state.counters["realtime_cpu_ms_per_s"] = realtimeCpuMsPerS;

    // Anchor for the real-time figure: a bare thread that only sleeps 1 ms at a time for 1 s.
    double idleCpu = 0.0;
    std::thread ([&] {
        const double start = threadCpuSeconds();
        const auto until = Clock::now() + std::chrono::seconds (1);
        while (Clock::now() < until)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        idleCpu = threadCpuSeconds() - start;
    }).join();
    state.counters["idle_sleep_loop_ms_per_s"] = idleCpu * 1000.0;
    state.counters["raw_opus_ms_per_s"] = percentile (encodeUs, 0.5) * 50.0 / 1000.0;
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
        std::printf ("\nprocessBlock, stereo block, median of repetitions (target: <= 1 us per 512 samples)\n");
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
                             per512 <= 1.0 ? "ok" : "MISSED");
            }
        }

        std::printf ("\nEncoding-thread CPU per second of audio (target: <= 1.10 x raw libopus)\n");
        std::printf ("(minimum over eleven alternating runs of %.0f s of audio each; the interpolator alone is shown as\n"
                     " a second anchor: it is part of the engine's work whenever the host rate is not 48000 Hz)\n",
                     kEncodeSeconds);
        std::printf ("%-8s %-8s %14s %16s %18s %8s %14s %8s %16s %s\n", "rate", "kbit/s", "engine ms/s", "raw opus ms/s",
                     "Lagrange ms/s", "ratio", "median ratio", "B/pkt", "max/min eng,raw", "target");
        for (int rate : { 48000, 44100, 96000 })
            for (int kbps : { 128, 256, 320 })
            {
                const auto e = find ("encodeCpu/" + std::to_string (rate) + "/" + std::to_string (kbps));
                if (e.counters.empty())
                    continue;
                const double ratio = e.counters.at ("ratio");
                std::printf ("%-8d %-8d %14.3f %16.3f %18.3f %8.3f %14.3f %8.0f %8.2f,%-7.2f %s\n", rate, kbps,
                             e.counters.at ("engine_ms_per_s"), e.counters.at ("raw_opus_ms_per_s"),
                             e.counters.at ("lagrange_ms_per_s"), ratio, e.counters.at ("median_ratio"),
                             e.counters.at ("bytes_per_packet"), e.counters.at ("engine_spread"),
                             e.counters.at ("raw_spread"), ratio <= 1.10 ? "ok" : "MISSED");
            }

        const auto l = find ("frameToQueue/48000");
        if (! l.counters.empty())
        {
            std::printf ("\nFrame complete in processBlock -> packet in the queue, 48 kHz (target: <= 2 ms)\n");
            std::printf ("median %.1f us, p95 %.1f us, max %.1f us over %.0f frames; anchor: libopus encode of one frame %.1f us; %s\n",
                         l.counters.at ("median_us"), l.counters.at ("p95_us"), l.counters.at ("max_us"),
                         l.counters.at ("frames"), l.counters.at ("anchor_encode_us"),
                         l.counters.at ("median_us") <= 2000.0 ? "ok" : "MISSED");
            std::printf ("encoding thread paced by a real-time host: %.3f ms CPU per s of audio; anchors: raw libopus on "
                         "the same frames %.3f ms/s, a bare thread sleeping 1 ms at a time %.3f ms/s\n",
                         l.counters.at ("realtime_cpu_ms_per_s"), l.counters.at ("raw_opus_ms_per_s"),
                         l.counters.at ("idle_sleep_loop_ms_per_s"));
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

    for (int rate : { 48000, 44100, 96000 })
        for (int kbps : { 128, 256, 320 })
            benchmark::RegisterBenchmark (("encodeCpu/" + std::to_string (rate) + "/" + std::to_string (kbps)).c_str(),
                                          [rate, kbps] (benchmark::State& s) { encodeCpuBench (s, rate, kbps * 1000); })
                ->Iterations (1)->Unit (benchmark::kMillisecond);

    benchmark::RegisterBenchmark ("frameToQueue/48000", latencyBench)->Iterations (1)->Unit (benchmark::kMillisecond);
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
