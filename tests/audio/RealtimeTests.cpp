// processBlock on the audio thread must not allocate, free, lock, sleep or log. This program replaces
// the C library's allocation, lock and sleep entry points (and operator new/delete) with counting
// versions that forward to the real ones; they count only on a thread that has set the flag.
// syscall() is counted too: the one the audio thread may make is a futex wake of the encoding
// thread; a futex wait is a lock, any other system call is counted apart.
// Sanitizer runtimes own those entry points themselves, so under a sanitizer the test is skipped.

#include "AudioTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#if ! defined(__SANITIZE_THREAD__) && ! defined(__SANITIZE_ADDRESS__)
#define TV_RT_COUNTING 1
#else
#define TV_RT_COUNTING 0
#endif

namespace rtcount
{
thread_local bool active = false;
std::atomic<long> allocations { 0 }, frees { 0 }, locks { 0 }, sleeps { 0 }, logs { 0 }, futexWakes { 0 }, otherSyscalls { 0 };

void reset()
{
    allocations = 0;
    frees = 0;
    locks = 0;
    sleeps = 0;
    logs = 0;
    futexWakes = 0;
    otherSyscalls = 0;
}
} // namespace rtcount

#if TV_RT_COUNTING
#include <cstdarg>
#include <dlfcn.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sched.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

extern "C"
{
void* __libc_malloc (size_t);
void* __libc_calloc (size_t, size_t);
void* __libc_realloc (void*, size_t);
void* __libc_memalign (size_t, size_t);
void __libc_free (void*);

void* malloc (size_t n)
{
    if (rtcount::active)
        ++rtcount::allocations;
    return __libc_malloc (n);
}

void* calloc (size_t n, size_t size)
{
    if (rtcount::active)
        ++rtcount::allocations;
    return __libc_calloc (n, size);
}

void* realloc (void* p, size_t n)
{
    if (rtcount::active)
        ++rtcount::allocations;
    return __libc_realloc (p, n);
}

void* memalign (size_t alignment, size_t n)
{
    if (rtcount::active)
        ++rtcount::allocations;
    return __libc_memalign (alignment, n);
}

void* aligned_alloc (size_t alignment, size_t n)
{
    if (rtcount::active)
        ++rtcount::allocations;
    return __libc_memalign (alignment, n);
}

int posix_memalign (void** out, size_t alignment, size_t n)
{
    if (rtcount::active)
        ++rtcount::allocations;
    void* p = __libc_memalign (alignment, n);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

void free (void* p)
{
    if (rtcount::active && p != nullptr)
        ++rtcount::frees;
    __libc_free (p);
}
}

namespace
{
template <typename Fn>
Fn realFunction (const char* name)
{
    return reinterpret_cast<Fn> (dlsym (RTLD_NEXT, name));
}
} // namespace

#define TV_COUNT_AND_FORWARD(counter, ret, name, params, args)                    \
    extern "C" ret name params                                                   \
    {                                                                            \
        using Fn = ret (*) params;                                               \
        static Fn real = realFunction<Fn> (#name);                               \
        if (rtcount::active)                                                     \
            ++rtcount::counter;                                                  \
        return real args;                                                        \
    }

TV_COUNT_AND_FORWARD (locks, int, pthread_mutex_lock, (pthread_mutex_t * m), (m))
TV_COUNT_AND_FORWARD (locks, int, pthread_mutex_trylock, (pthread_mutex_t * m), (m))
TV_COUNT_AND_FORWARD (locks, int, pthread_mutex_timedlock, (pthread_mutex_t * m, const struct timespec* t), (m, t))
TV_COUNT_AND_FORWARD (locks, int, pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l))
TV_COUNT_AND_FORWARD (locks, int, pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l))
TV_COUNT_AND_FORWARD (locks, int, pthread_spin_lock, (pthread_spinlock_t * l), (l))
TV_COUNT_AND_FORWARD (locks, int, pthread_cond_wait, (pthread_cond_t * c, pthread_mutex_t* m), (c, m))
TV_COUNT_AND_FORWARD (locks, int, pthread_cond_timedwait,
                      (pthread_cond_t * c, pthread_mutex_t* m, const struct timespec* t), (c, m, t))
TV_COUNT_AND_FORWARD (locks, int, sem_wait, (sem_t * s), (s))
TV_COUNT_AND_FORWARD (sleeps, int, nanosleep, (const struct timespec* a, struct timespec* b), (a, b))
TV_COUNT_AND_FORWARD (sleeps, int, clock_nanosleep,
                      (clockid_t c, int f, const struct timespec* a, struct timespec* b), (c, f, a, b))
TV_COUNT_AND_FORWARD (sleeps, int, usleep, (useconds_t u), (u))
TV_COUNT_AND_FORWARD (sleeps, unsigned int, sleep, (unsigned int s), (s))
TV_COUNT_AND_FORWARD (sleeps, int, sched_yield, (void), ())
TV_COUNT_AND_FORWARD (logs, ssize_t, write, (int fd, const void* b, size_t n), (fd, b, n))
TV_COUNT_AND_FORWARD (logs, int, fflush, (FILE * f), (f))

// Variadic: the six argument registers are passed on as they are, as the C library's own wrapper does.
extern "C" long syscall (long number, ...)
{
    using Fn = long (*) (long, ...);
    static Fn real = realFunction<Fn> ("syscall");
    va_list ap;
    va_start (ap, number);
    long a[6];
    for (auto& v : a)
        v = va_arg (ap, long);
    va_end (ap);
    if (rtcount::active)
    {
        if (number == SYS_futex && ((int) a[1] & FUTEX_CMD_MASK) == FUTEX_WAKE)
            ++rtcount::futexWakes;
        else if (number == SYS_futex)
            ++rtcount::locks;
        else
            ++rtcount::otherSyscalls;
    }
    return real (number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

void* operator new (size_t n)
{
    if (rtcount::active)
        ++rtcount::allocations;
    if (void* p = __libc_malloc (n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}
void* operator new[] (size_t n)
{
    return operator new (n);
}
void* operator new (size_t n, const std::nothrow_t&) noexcept
{
    if (rtcount::active)
        ++rtcount::allocations;
    return __libc_malloc (n == 0 ? 1 : n);
}
void* operator new[] (size_t n, const std::nothrow_t& t) noexcept
{
    return operator new (n, t);
}
void* operator new (size_t n, std::align_val_t a)
{
    if (rtcount::active)
        ++rtcount::allocations;
    if (void* p = __libc_memalign ((size_t) a, n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}
void* operator new[] (size_t n, std::align_val_t a)
{
    return operator new (n, a);
}
void operator delete (void* p) noexcept
{
    if (rtcount::active && p != nullptr)
        ++rtcount::frees;
    __libc_free (p);
}
void operator delete[] (void* p) noexcept { operator delete (p); }
void operator delete (void* p, size_t) noexcept { operator delete (p); }
void operator delete[] (void* p, size_t) noexcept { operator delete (p); }
void operator delete (void* p, std::align_val_t) noexcept { operator delete (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { operator delete (p); }
void operator delete (void* p, size_t, std::align_val_t) noexcept { operator delete (p); }
void operator delete[] (void* p, size_t, std::align_val_t) noexcept { operator delete (p); }
#endif

using namespace audiotest;

namespace
{
// Counts log lines written from a flagged thread (and drops all lines: the encoding thread
// overflows on purpose here, the audio being fed far faster than real time).
class CountingLogger : public juce::Logger
{
public:
    CountingLogger() : previous (juce::Logger::getCurrentLogger()) { juce::Logger::setCurrentLogger (this); }
    ~CountingLogger() override { juce::Logger::setCurrentLogger (previous); }

private:
    void logMessage (const juce::String&) override
    {
        if (rtcount::active)
            ++rtcount::logs;
    }
    juce::Logger* previous;
};

class RecordingPlayHead : public juce::AudioPlayHead
{
public:
    std::atomic<bool> recording { false };
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsRecording (recording.load());
        info.setBpm (120.0);
        return info;
    }
};

// The test moves this clock on by each block's duration, so the speed windows see a host running
// in real time although the blocks come far faster.
std::atomic<int64_t> autoNow { 1000LL * 1000000000LL };
[[maybe_unused]] int64_t autoClock()
{
    return autoNow.load();
}

TEST (RealtimeRules, CountersSeeWhatTheyShould)
{
#if ! TV_RT_COUNTING
    GTEST_SKIP() << "sanitizer runtimes replace malloc and the pthread entry points";
#else
    std::thread ([] {
        rtcount::reset();
        rtcount::active = true;
        auto* p = new int (3);
        void* q = std::malloc (10);
        std::free (q);
        delete p;
        std::vector<float> v (100);
        std::mutex m;
        m.lock();
        m.unlock();
        juce::CriticalSection cs;
        {
            const juce::ScopedLock sl (cs);
        }
        std::this_thread::sleep_for (std::chrono::microseconds (10));
        std::this_thread::yield();
        tv::WakeFlag flag;
        flag.arm();
        flag.wake();              // a futex wake
        flag.arm();
        flag.sleepFor (1000);     // a futex wait: a lock
        flag.wake();              // disarmed: no system call
        rtcount::active = false;
    }).join();
    EXPECT_EQ (rtcount::futexWakes.load(), 1);
    EXPECT_GE (rtcount::allocations.load(), 3);
    EXPECT_GE (rtcount::frees.load(), 2);
    EXPECT_GE (rtcount::locks.load(), 3);
    EXPECT_GE (rtcount::sleeps.load(), 2);
#endif
}

TEST (RealtimeRules, ProcessBlockAllocatesLocksSleepsAndLogsNothing)
{
#if ! TV_RT_COUNTING
    GTEST_SKIP() << "sanitizer runtimes replace malloc and the pthread entry points";
#else
    CountingLogger logger;
    tv::testing::setAudioClock (&autoClock);

    TorvelveyAudioProcessor processor;
    RecordingPlayHead playHead;
    processor.setPlayHead (&playHead);
    processor.prepareToPlay (48000.0, 512);

    // Every buffer made up front: sizes 1, 32, 511, 8192, 8193; mono and stereo.
    const int sizes[] = { 1, 32, 511, 8192, 8193 };
    std::vector<std::unique_ptr<juce::AudioBuffer<float>>> buffers;
    for (int channels : { 1, 2 })
        for (int size : sizes)
        {
            auto b = std::make_unique<juce::AudioBuffer<float>> (channels, size);
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < size; ++i)
                    b->setSample (ch, i, 0.5f * (float) std::sin (0.01 * i + ch));
            buffers.push_back (std::move (b));
        }
    juce::MidiBuffer midi;

    enum Mode { unity, gain, mute, beep, beepWhileRecording, kModes };
    long blocks = 0, beeps = 0;
    std::thread audioThread ([&] {
        rtcount::reset();
        for (int i = 0; i < 100000; ++i)
        {
            const auto mode = (Mode) ((i / 10) % kModes);
            // Settings change from "another thread" between blocks: outside the counted region.
            processor.streamingGainLinear = mode == gain ? 0.5f : 1.0f;
            processor.muted = (mode == mute);
            playHead.recording = (mode == beepWhileRecording);
            if ((mode == beep || mode == beepWhileRecording) && i % 10 == 0)
                processor.beepRequestedAtMs = autoNow.load() / 1000000;

            auto& buffer = *buffers[(size_t) (i % (int) buffers.size())];
            autoNow.fetch_add ((int64_t) buffer.getNumSamples() * 1000000000LL / 48000);
            rtcount::active = true;
            processor.processBlock (buffer, midi);
            rtcount::active = false;

            if (processor.beepSamplesRemaining.load() > 0)
                ++beeps;
            ++blocks;
        }
    });
    audioThread.join();
    processor.releaseResources();
    processor.setPlayHead (nullptr);
    tv::testing::setAudioClock (nullptr);

    EXPECT_EQ (blocks, 100000);
    EXPECT_GT (beeps, 0) << "the beep path ran";
    EXPECT_FALSE (processor.fasterThanRealtime.load()) << "the stream path ran";
    EXPECT_GT (processor.audioEngine->getWritePosition(), 0u);
    EXPECT_EQ (rtcount::allocations.load(), 0);
    EXPECT_EQ (rtcount::frees.load(), 0);
    EXPECT_EQ (rtcount::locks.load(), 0);
    EXPECT_EQ (rtcount::sleeps.load(), 0);
    EXPECT_EQ (rtcount::logs.load(), 0);
    EXPECT_EQ (rtcount::otherSyscalls.load(), 0);
#endif
}

// The block that completes a frame wakes the sleeping encoding thread: one futex wake, and nothing
// that could block; the blocks in between make no system call at all. A host (or a whole test
// process) that stalls longer than the thread's idle wait costs one more wake once it goes on; the
// engine counts those time-outs, and the stall here makes one on purpose, at a frame boundary.
TEST (RealtimeRules, WakingTheEncodingThreadIsOneFutexWakePerFrame)
{
#if ! TV_RT_COUNTING
    GTEST_SKIP() << "sanitizer runtimes replace malloc and the pthread entry points";
#else
    CountingLogger logger;
    AudioEngine engine;
    LockFreeQueue<AudioPacket*> queue;
    engine.packetQueue = &queue;
    engine.prepareToPlay (48000.0, 480);

    std::vector<float> left (480), right (480);
    for (size_t i = 0; i < left.size(); ++i)
    {
        left[i] = 0.3f * (float) std::sin (0.05 * (double) i);
        right[i] = -left[i];
    }

    constexpr int kBlocks = 40;   // 20 frames of 960 samples
    constexpr int kStallBefore = 20;
    constexpr int kStallMs = (int) (AudioEngine::kIdleWaitNs / 1000000) + 60;
    std::vector<AudioPacket> packets;
    std::thread audioThread ([&] {
        rtcount::reset();
        for (int b = 0; b < kBlocks; ++b)
        {
            // Time for the encoding thread to take the last frame and go back to sleep; not counted.
            // Before block 20 the host stalls past the idle wait.
            std::this_thread::sleep_for (std::chrono::milliseconds (b == kStallBefore ? kStallMs : 4));
            rtcount::active = true;
            engine.processBlock (left.data(), right.data(), 480);
            rtcount::active = false;
        }
    });
    audioThread.join();
    ASSERT_TRUE (waitFor ([&] { drainQueue (queue, packets); return packets.size() == kBlocks / 2; }, 5000));
    engine.releaseResources();

    const long timeouts = (long) engine.getIdleTimeouts();
    RecordProperty ("futex_wakes", (int) rtcount::futexWakes.load());
    RecordProperty ("idle_timeouts", (int) timeouts);
    EXPECT_GE (rtcount::futexWakes.load(), 1) << "the wake path ran";
    EXPECT_GE (timeouts, 1) << "the stall outlasted the idle wait";
    // The thread starts as for a quiet host, so the very first block wakes it too; after each
    // time-out the next block does.
    EXPECT_LE (rtcount::futexWakes.load(), kBlocks / 2 + 1 + timeouts) << "at most one wake per frame and per time-out";
    EXPECT_EQ (rtcount::allocations.load(), 0);
    EXPECT_EQ (rtcount::frees.load(), 0);
    EXPECT_EQ (rtcount::locks.load(), 0);
    EXPECT_EQ (rtcount::sleeps.load(), 0);
    EXPECT_EQ (rtcount::logs.load(), 0);
    EXPECT_EQ (rtcount::otherSyscalls.load(), 0);
#endif
}

// Once warm, the encoding thread allocates and frees nothing per frame: each queued packet is one
// the consumer handed back to the engine's pool, refilled in place; the resampler's buffers had
// their size before the thread started.
TEST (RealtimeRules, OnceWarmTheEncodingThreadAllocatesNothingPerFrame)
{
#if ! TV_RT_COUNTING
    GTEST_SKIP() << "sanitizer runtimes replace malloc and the pthread entry points";
#else
  for (double rate : { 48000.0, 44100.0, 96000.0, 22050.0, 192000.0 })
  {
    SCOPED_TRACE (rate);
    AudioEngine engine;
    LockFreeQueue<AudioPacket*> queue;
    engine.packetQueue = &queue;
    std::atomic<bool> counting { false };
    // The encoding thread counts from its first chunk after the switch on.
    engine.onChunkRead = [&] (uint64_t, const float*, const float*, int) { rtcount::active = counting.load(); };
    engine.prepareToPlay (rate, 480);

    std::atomic<bool> stop { false }, consuming { false };
    std::atomic<int> handedBack { 0 };
    std::thread consumer ([&] {
        while (! stop.load())
        {
            AudioPacket* packet = nullptr;
            if (consuming.load() && queue.pop (packet))
            {
                engine.getPacketPool().giveBack (packet);
                ++handedBack;
            }
            else
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    });

    std::vector<float> left (480), right (480);
    for (size_t i = 0; i < left.size(); ++i)
    {
        left[i] = 0.3f * (float) std::sin (0.05 * (double) i);
        right[i] = -left[i];
    }
    // Warm-up: with nobody consuming, the queue fills (63 packets made, then the spare is kept);
    // then they all go back to the pool. 25 frames counted after that: below the hundredth
    // packet, which writes a log line (the resampler's bursts may bring a few frames more).
    auto play = [&] (int frames) {
        const auto target = engine.getPacketsEncoded() + (uint32_t) frames;
        const int blocks = (int) std::ceil (2.0 * frames * rate / 48000.0) + (engine.isResampling() ? (int) std::ceil (0.05 * rate / 480.0) : 0);
        for (int b = 0; b < blocks; ++b)
        {
            engine.processBlock (left.data(), right.data(), 480);
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        return waitFor ([&] { return engine.getPacketsEncoded() >= target; }, 5000);
    };
    ASSERT_TRUE (play (66));
    consuming = true;
    ASSERT_TRUE (waitFor ([&] { return handedBack.load() >= (int) LockFreeQueue<AudioPacket*>::capacity(); }, 5000));
    counting = true;
    rtcount::reset();
    ASSERT_TRUE (play (25));
    const long allocations = rtcount::allocations.load(), frees = rtcount::frees.load();
    counting = false;
    // Encoded is not yet consumed: the consumer naps between pops, so give it the last packets.
    EXPECT_TRUE (waitFor ([&] { return handedBack.load() >= 63 + 25; }, 5000));

    engine.releaseResources();
    stop = true;
    consumer.join();
    AudioPacket* left_over = nullptr;
    while (queue.pop (left_over))
        delete left_over;

    EXPECT_GE (handedBack.load(), 63 + 25);
    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (frees, 0);
  }
#endif
}
} // namespace

namespace
{
// The resampler on its own, in chunks of every size the engine takes (1 to 4096 samples, in a
// fixed pseudo-random order) for minutes of audio: its buffers already had their size after prepare.
TEST (RealtimeRules, PreparedResamplerAllocatesNothingWhateverTheChunkSizes)
{
#if ! TV_RT_COUNTING
    GTEST_SKIP() << "sanitizer runtimes replace malloc and the pthread entry points";
#else
    for (double rate : { 44100.0, 22050.0, 32000.0, 88200.0, 96000.0, 176400.0, 192000.0 })
    {
        SCOPED_TRACE (rate);
        tv::StereoResampler resampler;
        ASSERT_TRUE (resampler.prepare (rate));
        std::vector<float> input (4096), out (2 * (4096 + AudioEngine::kResamplerBurstFrames) * 4);
        for (size_t i = 0; i < input.size(); ++i)
            input[i] = 0.5f * (float) std::sin (0.01 * (double) i);
        const int room = (int) (out.size() / 2);
        uint32_t seed = 777;
        rtcount::reset();
        rtcount::active = true;
        for (double fed = 0.0; fed < 120.0 * rate;)
        {
            seed = seed * 1664525u + 1013904223u;
            const int n = 1 + (int) ((seed >> 8) % ((seed & 1) != 0 ? 4096u : 1200u));
            fed += resampler.process (input.data(), input.data(), n, out.data(), room).consumed;
        }
        rtcount::active = false;
        EXPECT_EQ (rtcount::allocations.load(), 0);
        EXPECT_EQ (rtcount::frees.load(), 0);
    }
#endif
}
} // namespace
