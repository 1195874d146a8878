#pragma once

#include "core/AudioPacket.h"
#include "core/DroppedFrames.h"
#include "core/LockFreeQueue.h"
#include "core/OpusEncoder.h"
#include "core/PacketPool.h"
#include "core/StereoResampler.h"
#include "core/WakeFlag.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tv::audioclock
{
// Monotonic time of the audio road in nanoseconds (the steady clock unless a test replaced it).
int64_t nowNanos();
inline int64_t nowMs() { return nowNanos() / 1000000; }
} // namespace tv::audioclock

namespace tv::testing
{
// Replaces the audio road's clock (standby timing, speed windows, beep age) with `source`, which
// returns nanoseconds on a monotonic line; nullptr restores the steady clock.
void setAudioClock (int64_t (*source)());
} // namespace tv::testing

// Turns the stream copy of the host's audio into 20 ms Opus packets at 48000 Hz.
// The audio thread writes into two lock-free rings; the encoding thread reads them, resamples to
// 48000 Hz when needed, encodes and pushes packets into the queue. It also reports standby after
// 30 minutes without audio, and its end as soon as audio returns.
// Threads: the host's audio thread calls processBlock; the host's preparing thread calls
// prepareToPlay, releaseResources and the destructor, and owns and joins the encoding thread
// ("TorvelVeyEncode"). Owns the pool the queued packets come from. Once the rings are empty that thread sleeps until the block that completes
// its next frame wakes it (a futex wake, no lock), so it wakes about once per frame, not per block.
class AudioEngine
{
public:
    static constexpr uint64_t kRingSize = 65536;
    static constexpr uint64_t kRingMask = kRingSize - 1;
    static constexpr uint64_t kOverflowKeep = 32768;
    static constexpr int kChunkSamples = 4096;
    static constexpr int kOutputRate = 48000;
    // Most 48000 Hz frames one chunk may give before the thread encodes: a host rate so low that
    // one chunk would give more is taken a part at a time.
    static constexpr int kMaxResampledFrames = 65536;
    // Room for the output the resampler held back and releases with one call.
    static constexpr int kResamplerBurstFrames = 8192;
    // Longest sleep of the encoding thread while the host plays but no frame is complete: a
    // stopped host's last samples are still taken in soon.
    static constexpr int64_t kIdleWaitNs = 100LL * 1000000LL;
    // Longest sleep once the host has written nothing for a whole idle wait; its next block wakes
    // the thread. The standby test still runs (it wants a look once a minute).
    static constexpr int64_t kQuietWaitNs = 1000LL * 1000000LL;

    AudioEngine();
    ~AudioEngine();

    AudioEngine (const AudioEngine&) = delete;
    AudioEngine& operator= (const AudioEngine&) = delete;

    // Host's preparing thread: stops any running encoding thread, resets the rings' positions,
    // initialises the encoder and starts the encoding thread again.
    void prepareToPlay (double sampleRate, int blockSize);
    void releaseResources();

    // Audio thread (the only writer): no lock, no allocation, no logging; at most one futex wake
    // of the sleeping encoding thread, made by the block that completes a frame.
    void processBlock (const juce::AudioBuffer<float>& buffer);
    void processBlock (const float* left, const float* right, int numSamples);

    // Largest finite magnitude of each channel of a block, before the gain.
    struct BlockPeaks
    {
        float left = 0.0f, right = 0.0f;
    };
    // The stream copy in one pass: writes each sample times `gain` (silence when muted) and returns
    // the block's peaks, all from one read of the host's samples (tv::stream::process).
    BlockPeaks processBlock (const float* left, const float* right, int numSamples, float gain, bool mute);
    // The same with gains[k] for sample k (the stream's gain while it ramps).
    BlockPeaks processBlock (const float* left, const float* right, int numSamples, const float* gains);

    // Any thread; the encoding thread applies it at its next pass. Values below 1 are ignored.
    void setEncoderBitrate (int bitsPerSecond);

    bool isRunning() const { return running.load (std::memory_order_acquire); }

    // Set by the owner before the first prepareToPlay.
    std::function<void (bool)> onStandbyChanged;  // called on the encoding thread
    LockFreeQueue<AudioPacket*>* packetQueue = nullptr;  // not owned; null: packets are discarded
    // Called on the encoding thread after each packet it pushed into the queue (wakes the consumer).
    std::function<void()> onPacketQueued;
    // Called on the encoding thread when the queue is full: whether its consumer is running. Only
    // then is a dropped frame a fault, counted and logged. Unset: never.
    std::function<bool()> isQueueConsumed;
    // Where the queue's consumer hands the packets back once it has sent them (it may also delete
    // them): the queued packets come from here. Lives as long as the engine.
    PacketPool& getPacketPool() { return packetPool; }

    // Called on the encoding thread with every chunk it has taken from the rings, before resampling
    // (first position, left, right, count). For diagnostics and tests; set it while stopped.
    std::function<void (uint64_t, const float*, const float*, int)> onChunkRead;
    // Called on the encoding thread with each frame (interleaved 48000 Hz stereo, frameSamples floats)
    // just before it is encoded: what the encoder gets. For tests; set it while stopped.
    std::function<void (const float*, int)> onFrameToEncoder;
    // Test seam: runs on the encoding thread right after a chunk has been copied out of the rings
    // and before it is checked against the writer's progress. Set it while stopped.
    std::function<void()> afterChunkCopy;

    // Read-outs (any thread).
    uint64_t getWritePosition() const { return writePos.load (std::memory_order_acquire); }
    uint64_t getReadPosition() const { return readPos.load (std::memory_order_acquire); }
    uint32_t getPacketsEncoded() const { return packetsEncoded.load (std::memory_order_relaxed); }
    // Frames dropped at a full queue while its consumer ran, since the engine was made.
    uint64_t getFramesDropped() const { return framesDropped.load (std::memory_order_relaxed); }
    // Sleeps of the encoding thread that its time-out ended rather than a block (a host that stalled
    // or stopped); each can cost the audio thread one more wake than a frame's.
    uint32_t getIdleTimeouts() const { return idleTimeouts.load (std::memory_order_relaxed); }
    double getResampleRatio() const { return resampleRatio; }
    bool isResampling() const { return needsResample; }
    // CPU time the running encoding thread has used, in seconds (Linux); -1 when no thread runs or the
    // platform has no clock for it. Call it from the thread that prepares and releases.
    double encodingThreadCpuSeconds() const;

private:
    template <typename Pass>
    BlockPeaks writeBlock (const float* left, const float* right, int numSamples, Pass&& pass);
    void encodingThreadFunc();
    void stopThread();
    void takeChunk (const float* left, const float* right, int count, int frameSamples, AudioPacket& packet,
                    std::unique_ptr<AudioPacket>& spare);
    void encodePendingFrames (int frameSamples, AudioPacket& packet, std::unique_ptr<AudioPacket>& spare);
    uint64_t nextFrameWritePosition (uint64_t readPosition, int frameSamples) const;
    void waitForFrame (uint64_t readPosition, int frameSamples);
    static void logDroppedFrames (uint64_t count);

    // The reader may copy a slot while the writer overwrites it; it then detects that through
    // `writeReserve` and discards the chunk (a sequence lock). Plain floats, so that a block goes
    // in with vector stores; under ThreadSanitizer relaxed atomics, one per slot, so that the
    // overlap it would see stays a defined value there too.
#if defined(__SANITIZE_THREAD__)
    using RingSlot = std::atomic<float>;
#else
    using RingSlot = float;
#endif
    std::unique_ptr<RingSlot[]> ringL, ringR;
    std::atomic<uint64_t> writePos { 0 };
    // How far the writer may have written: raised before the samples of a block are stored, so the
    // reader can tell which of the slots it copied a block in flight may have overwritten.
    std::atomic<uint64_t> writeReserve { 0 };
    std::atomic<uint64_t> readPos { 0 };
    tv::OpusEncoder encoder;
    // Before the thread, so it outlives every packet the thread still holds.
    PacketPool packetPool;
    std::atomic<int> pendingBitrate { 0 };
    // 48000 Hz stereo, interleaved, waiting for a whole frame: sized once by prepareToPlay, so that a
    // chunk always fits behind what is left of the last frame; `pendingCount` floats are in use.
    std::vector<float> pendingPcm;
    size_t pendingCount = 0;
    std::thread encodingThread;
    std::atomic<uint32_t> packetsEncoded { 0 };
    std::atomic<uint32_t> idleTimeouts { 0 };
    std::atomic<uint64_t> framesDropped { 0 };
    DroppedFrames dropReport;   // encoding thread only
    double hostSampleRate = 0.0;
    int numChannels = 2;
    std::atomic<bool> running { false };
    int64_t lastAudioAtNs = 0;
    bool inStandby = false;
    bool needsResample = false;
    double resampleRatio = 1.0;
    tv::StereoResampler resampler;
    std::vector<float> chunkL, chunkR;

    // Waking the encoding thread. It sleeps on `wake` once the rings are empty; the audio thread
    // wakes it when `writePos` reaches `wakeAtWritePos`: the position that completes its next
    // frame, or, once the host has gone quiet, its next sample. Stop and a new bitrate wake it too.
    tv::WakeFlag wake;
    std::atomic<uint64_t> wakeAtWritePos { 0 };
    // Encoding thread only: the write position at its last sleep, to tell a quiet host.
    uint64_t writePosAtLastSleep = 0;
};
