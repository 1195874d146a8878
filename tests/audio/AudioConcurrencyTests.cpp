// Thread-heavy tests, also run under ThreadSanitizer and AddressSanitizer.

#include "AudioTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

using namespace audiotest;

namespace
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// One side of a queue waiting for the other: tries again at once while the other is likely running,
// then sleeps a little. Not a yield: on a busy core a yield hands the core to other work for its
// whole slice, and the two sides crawled (under 2 % of a core for minutes); a sleeper is woken
// promptly and the two still take turns.
void waitForTheOtherSide (int& misses)
{
    if (++misses >= 64)
        std::this_thread::sleep_for (std::chrono::microseconds (50));
}

// A waker posts work and wakes the owner at every point of the owner's arm / look / sleep sequence;
// a lost wake would leave the owner asleep until its long time-out.
TEST (WakeFlagStress, NoWakeIsLost)
{
    constexpr int64_t kTimeoutNs = 5LL * 1000000000LL;
    const uint64_t rounds = kSanitized ? 5000 : 50000;
    tv::WakeFlag flag;
    std::atomic<uint64_t> posted { 0 }, taken { 0 };
    std::atomic<int> sleepsTimedOut { 0 };

    std::thread owner ([&] {
        for (uint64_t round = 1; round <= rounds; ++round)
        {
            for (;;)
            {
                flag.arm();
                if (posted.load (std::memory_order_seq_cst) >= round)
                {
                    flag.disarm();
                    break;
                }
                const auto start = std::chrono::steady_clock::now();
                flag.sleepFor (kTimeoutNs);
                if (std::chrono::steady_clock::now() - start >= std::chrono::nanoseconds (kTimeoutNs - 500000000LL))
                    ++sleepsTimedOut;
            }
            taken.store (round, std::memory_order_release);
        }
    });

    std::minstd_rand random (12345);
    for (uint64_t round = 1; round <= rounds; ++round)
    {
        // A short, varying head start lets the owner be anywhere in its sequence when the wake comes.
        for (int spin = (int) (random() % 2000); spin > 0; --spin)
            std::atomic_signal_fence (std::memory_order_seq_cst);
        posted.store (round, std::memory_order_seq_cst);
        flag.wake();
        while (taken.load (std::memory_order_acquire) < round)
            std::this_thread::yield();
    }
    owner.join();
    EXPECT_EQ (sleepsTimedOut.load(), 0);
}

TEST (PacketQueueStress, TenMillionPacketsPassInOrderBetweenTwoThreads)
{
    constexpr uint32_t kItems = 10000000;
    LockFreeQueue<AudioPacket*> queue;
    std::atomic<bool> orderBroken { false };
    uint64_t fullPushes = 0;

    std::thread consumer ([&] {
        uint32_t expected = 0;
        AudioPacket* packet = nullptr;
        int misses = 0;
        while (expected < kItems)
        {
            if (! queue.pop (packet))
            {
                waitForTheOtherSide (misses);
                continue;
            }
            misses = 0;
            if (packet->sequence != expected || packet->data.size() != (size_t) (expected & 3))
                orderBroken = true;
            delete packet;
            ++expected;
        }
    });

    for (uint32_t i = 0; i < kItems; ++i)
    {
        auto* packet = new AudioPacket();
        packet->sequence = i;
        packet->data.assign ((size_t) (i & 3), (uint8_t) i);
        int misses = 0;
        while (! queue.push (packet))
        {
            ++fullPushes;
            waitForTheOtherSide (misses);
        }
    }
    consumer.join();

    EXPECT_FALSE (orderBroken.load());
    AudioPacket* leftover = nullptr;
    EXPECT_FALSE (queue.pop (leftover));
    RecordProperty ("full_pushes", (int) std::min<uint64_t> (fullPushes, 2000000000));
}

// The writer laps the reader again and again; every chunk the reader keeps must be exactly the
// samples written for its positions (a chunk copied while being overwritten must be thrown away).
TEST (AudioEngineRing, ChunksAreNeverTornWhileTheWriterLapsTheReader)
{
    QuietLogger quiet;
    AudioEngine engine;
    std::atomic<uint64_t> chunks { 0 }, torn { 0 };
    engine.onChunkRead = [&] (uint64_t first, const float* l, const float* r, int n) {
        bool bad = false;
        for (int i = 0; i < n; ++i)
        {
            const float want = (float) ((first + (uint64_t) i) % 8191) / 8192.0f;
            if (l[i] != want || r[i] != -want)
                bad = true;
        }
        if (bad)
            ++torn;
        ++chunks;
    };
    engine.prepareToPlay (48000.0, 512);

    std::atomic<bool> stop { false };
    std::thread writer ([&] {
        std::vector<float> left (16384), right (16384);
        uint64_t pos = 0;
        while (! stop.load())
        {
            const int n = 1000 + (int) (pos % 15000);
            for (int i = 0; i < n; ++i)
            {
                left[(size_t) i] = (float) ((pos + (uint64_t) i) % 8191) / 8192.0f;
                right[(size_t) i] = -left[(size_t) i];
            }
            engine.processBlock (left.data(), right.data(), n);
            pos += (uint64_t) n;
        }
    });

    std::this_thread::sleep_for (std::chrono::milliseconds (kSanitized ? 3000 : 1500)); // the time it laps
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (20);
    while (chunks.load() <= 100u && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    stop = true;
    writer.join();
    engine.releaseResources();

    EXPECT_GT (chunks.load(), 100u);
    EXPECT_EQ (torn.load(), 0u);
}

// prepare/release again and again at changing rates, while a writer, a consumer and a bitrate
// setter keep running: no race, no leak, no use after free.
TEST (AudioEngineCycles, PrepareReleaseWhileOtherThreadsRun)
{
    QuietLogger quiet;
    AudioEngine engine;
    LockFreeQueue<AudioPacket*> queue;
    engine.packetQueue = &queue;
    std::atomic<int> standbyCalls { 0 };
    engine.onStandbyChanged = [&] (bool) { ++standbyCalls; };

    std::atomic<bool> stop { false };
    std::atomic<uint64_t> popped { 0 };
    std::thread writer ([&] {
        std::vector<float> block (480);
        uint64_t n = 0;
        while (! stop.load())
        {
            for (auto& s : block)
                s = 0.2f * (float) std::sin (0.05 * (double) n++);
            engine.processBlock (block.data(), block.data(), (int) block.size());
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
    });
    std::thread consumer ([&] {
        AudioPacket* packet = nullptr;
        while (! stop.load())
        {
            while (queue.pop (packet))
            {
                delete packet;
                ++popped;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    });
    std::thread bitrates ([&] {
        const int values[] = { 128000, 256000, 320000, 0, -1 };
        for (int i = 0; ! stop.load(); ++i)
        {
            engine.setEncoderBitrate (values[i % 5]);
            std::this_thread::sleep_for (std::chrono::microseconds (300));
        }
    });

    const double rates[] = { 44100.0, 48000.0, 96000.0, 88200.0, 192000.0 };
    for (int cycle = 0; cycle < (kSanitized ? 40 : 100); ++cycle)
    {
        engine.prepareToPlay (rates[cycle % 5], 512);
        ASSERT_TRUE (engine.isRunning());
        std::this_thread::sleep_for (std::chrono::milliseconds (cycle % 7));
        if (cycle % 3 == 0)
            engine.prepareToPlay (rates[(cycle + 1) % 5], 256);   // prepare again without release
        engine.releaseResources();
        EXPECT_FALSE (engine.isRunning());
    }

    stop = true;
    writer.join();
    consumer.join();
    bitrates.join();

    AudioPacket* packet = nullptr;
    while (queue.pop (packet))
        delete packet;
    EXPECT_GT (popped.load(), 0u);
}

TEST (ProcessorCycles, PrepareProcessReleaseAndDestroyWhileRunning)
{
    QuietLogger quiet;
    FakeClock clock;
    for (int instance = 0; instance < 3; ++instance)
    {
        auto processor = std::make_unique<TorvelveyAudioProcessor>();
        std::atomic<bool> stop { false };
        std::thread consumer ([&] {
            AudioPacket* packet = nullptr;
            while (! stop.load())
            {
                while (processor->packetQueue->pop (packet))
                    delete packet;
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
        });

        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        const double rates[] = { 48000.0, 44100.0, 96000.0 };
        for (int cycle = 0; cycle < (kSanitized ? 15 : 40); ++cycle)
        {
            const double rate = rates[cycle % 3];
            processor->prepareToPlay (rate, 512);
            processor->setStreamingGain ((float) (cycle % 13) - 6.0f);
            processor->muted = (cycle % 4 == 0);
            processor->beepRequestedAtMs = clock.nowMs();
            for (int b = 0; b < 40; ++b)
            {
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < 512; ++i)
                        buffer.setSample (ch, i, 0.3f * (float) std::sin (0.03 * (b * 512 + i)));
                clock.advanceSeconds (512.0 / rate);
                processor->processBlock (buffer, midi);
            }
            processor->releaseResources();
        }

        stop = true;
        consumer.join();

        // Leave the last instance running: its destructor must stop the thread and free the queue.
        if (instance == 2)
        {
            processor->prepareToPlay (48000.0, 512);
            for (int b = 0; b < 300; ++b)
            {
                clock.advanceSeconds (512.0 / 48000.0);
                processor->processBlock (buffer, midi);
            }
        }
        processor.reset();
    }
}
} // namespace
