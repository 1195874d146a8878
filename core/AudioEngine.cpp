#include "core/AudioEngine.h"
#include "core/Log.h"
#include "core/StreamSamples.h"
#include "core/ThreadStart.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace
{
std::atomic<int64_t (*)()> audioClockSource { nullptr };

constexpr float kAudioRms = 0.001f;
constexpr int64_t kStandbyCheckEveryNs = 60LL * 1000000000LL;
constexpr int64_t kStandbyAfterNs = 1800LL * 1000000000LL;
// Ring slots: one fence on each side orders them against the writer's reservation. ThreadSanitizer
// does not model stand-alone fences, so under it the slots (atomics there) carry the same ordering
// themselves (release/acquire) and the fences are left out.
#if defined(__SANITIZE_THREAD__)
inline void writerFence() {}
inline void readerFence() {}

// Through a small buffer on the stack, then slot by slot. pass(in, out, count, offset) writes the
// stream samples for in[offset..] and returns their peak.
template <typename Pass>
inline float writeSlots (std::atomic<float>* slots, const float* in, int n, int offset, Pass&& pass)
{
    constexpr int kBatch = 256;
    float clean[kBatch];
    float peak = 0.0f;
    for (int done = 0; done < n;)
    {
        const int m = std::min (kBatch, n - done);
        peak = std::max (peak, pass (in + done, clean, m, offset + done));
        for (int i = 0; i < m; ++i)
            slots[done + i].store (clean[i], std::memory_order_release);
        done += m;
    }
    return peak;
}

inline void readSlots (const std::atomic<float>* slots, float* out, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        out[i] = slots[i].load (std::memory_order_acquire);
}
#else
inline void writerFence() { std::atomic_thread_fence (std::memory_order_release); }
inline void readerFence() { std::atomic_thread_fence (std::memory_order_acquire); }

template <typename Pass>
inline float writeSlots (float* slots, const float* in, int n, int offset, Pass&& pass)
{
    return pass (in, slots, n, offset);
}

inline void readSlots (const float* slots, float* out, size_t n)
{
    std::memcpy (out, slots, n * sizeof (float));
}
#endif
} // namespace

namespace tv::audioclock
{
int64_t nowNanos()
{
    if (auto* source = audioClockSource.load (std::memory_order_acquire))
        return source();
    using namespace std::chrono;
    return duration_cast<nanoseconds> (steady_clock::now().time_since_epoch()).count();
}
} // namespace tv::audioclock

namespace tv::testing
{
void setAudioClock (int64_t (*source)())
{
    audioClockSource.store (source, std::memory_order_release);
}
} // namespace tv::testing

//==============================================================================
AudioEngine::AudioEngine()
    : ringL (new RingSlot[kRingSize]),
      ringR (new RingSlot[kRingSize])
{
    for (uint64_t i = 0; i < kRingSize; ++i)
    {
        ringL[i] = 0.0f;
        ringR[i] = 0.0f;
    }
}

AudioEngine::~AudioEngine()
{
    stopThread();
    encoder.shutdown();
}

void AudioEngine::stopThread()
{
    // Sequentially consistent, like every change the sleeping thread looks at after arming.
    running.store (false, std::memory_order_seq_cst);
    wake.wake();
    if (encodingThread.joinable())
        encodingThread.join();
}

void AudioEngine::prepareToPlay (double sampleRate, int)
{
    stopThread();
    encoder.shutdown();

    if (! std::isfinite (sampleRate) || sampleRate <= 0.0)
    {
        sl_log_error ("AudioEngine: invalid sample rate " + juce::String (sampleRate) + ", encoder stays stopped");
        return;
    }

    hostSampleRate = sampleRate;
    writePos.store (0, std::memory_order_relaxed);
    writeReserve.store (0, std::memory_order_relaxed);
    readPos.store (0, std::memory_order_relaxed);

    needsResample = std::abs (sampleRate - kOutputRate) > 0.5;
    resampleRatio = needsResample ? sampleRate / kOutputRate : 1.0;

    if (needsResample)
    {
        sl_log_info ("AudioEngine: DAW rate " + juce::String (sampleRate) + " Hz, resampling to 48000 Hz for Opus (ratio="
                     + juce::String (resampleRatio) + ")");
        if (! resampler.prepare (sampleRate))
        {
            sl_log_error ("AudioEngine: resampler init failed, encoder stays stopped");
            return;
        }
    }
    else
    {
        resampler.release();
    }

    tv::OpusEncoderError error = tv::OpusEncoderError::None;
    if (! encoder.initialize (kOutputRate, numChannels, &error))
    {
        sl_log_error ("AudioEngine: Opus encoder init failed");
        return;
    }

    // Room for what is left of a frame and for the frames of one chunk (with the resampler, and a
    // burst of what it held back); the thread's chunk copies.
    const double chunkFrames = needsResample ? std::ceil (kChunkSamples / resampleRatio) + kResamplerBurstFrames : (double) kChunkSamples;
    const auto passFrames = (size_t) std::min (chunkFrames, (double) kMaxResampledFrames);
    pendingPcm.assign ((size_t) numChannels * ((size_t) kOutputRate / 50 + passFrames), 0.0f);
    pendingCount = 0;
    chunkL.assign ((size_t) kChunkSamples, 0.0f);
    chunkR.assign ((size_t) kChunkSamples, 0.0f);
    packetsEncoded.store (0, std::memory_order_relaxed);
    idleTimeouts.store (0, std::memory_order_relaxed);
    lastAudioAtNs = tv::audioclock::nowNanos();
    writePosAtLastSleep = 0;
    running.store (true, std::memory_order_release);

    // The system may refuse a thread (thread limit, memory): the engine then stays stopped, as
    // after a failed encoder start, and nothing reaches the host.
    const auto failure = tv::startThread (encodingThread, "TorvelVeyEncode", [this] { encodingThreadFunc(); });
    if (! failure.empty())
    {
        running.store (false, std::memory_order_release);
        encoder.shutdown();
        sl_log_error ("AudioEngine: encoding thread could not be started (" + juce::String (failure) + "), encoder stays stopped");
        return;
    }

    sl_log_info (juce::String (juce::CharPointer_UTF8 ("AudioEngine::prepareToPlay complete \xe2\x80\x94 running=true, ring buffers ready")));
}

void AudioEngine::releaseResources()
{
    stopThread();
    encoder.shutdown();
}

void AudioEngine::setEncoderBitrate (int bitsPerSecond)
{
    pendingBitrate.store (bitsPerSecond, std::memory_order_seq_cst);
    wake.wake();
}

double AudioEngine::encodingThreadCpuSeconds() const
{
#if defined(__linux__)
    if (! encodingThread.joinable())
        return -1.0;
    clockid_t clock {};
    if (pthread_getcpuclockid (const_cast<std::thread&> (encodingThread).native_handle(), &clock) != 0)
        return -1.0;
    timespec ts {};
    if (clock_gettime (clock, &ts) != 0)
        return -1.0;
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1.0e-9;
#else
    return -1.0;   // no per-thread CPU clock for another thread here
#endif
}

//==============================================================================
void AudioEngine::processBlock (const juce::AudioBuffer<float>& buffer)
{
    const int channels = std::min (buffer.getNumChannels(), numChannels);
    const int samples = buffer.getNumSamples();
    if (channels < 1 || samples < 1)
        return;

    const float* left = buffer.getReadPointer (0);
    const float* right = channels > 1 ? buffer.getReadPointer (1) : left;
    processBlock (left, right, samples);
}

void AudioEngine::processBlock (const float* left, const float* right, int numSamples)
{
    processBlock (left, right, numSamples, 1.0f, false);
}

AudioEngine::BlockPeaks AudioEngine::processBlock (const float* left, const float* right, int numSamples, float gain, bool mute)
{
    return writeBlock (left, right, numSamples, [gain, mute] (const float* in, float* out, int n, int) {
        return tv::stream::process (in, out, n, gain, mute);
    });
}

AudioEngine::BlockPeaks AudioEngine::processBlock (const float* left, const float* right, int numSamples, const float* gains)
{
    return writeBlock (left, right, numSamples, [gains] (const float* in, float* out, int n, int offset) {
        return tv::stream::processRamp (in, out, n, gains + offset);
    });
}

template <typename Pass>
AudioEngine::BlockPeaks AudioEngine::writeBlock (const float* left, const float* right, int numSamples, Pass&& pass)
{
    BlockPeaks peaks;
    if (ringL == nullptr || ringR == nullptr || left == nullptr || numSamples < 1)
        return peaks;
    if (right == nullptr)
        right = left;

    const uint64_t w = writePos.load (std::memory_order_relaxed);
    writeReserve.store (w + (uint64_t) numSamples, std::memory_order_relaxed);
    writerFence();

    // Straight into the rings, in at most two stretches (the second one after the wrap).
    for (int done = 0; done < numSamples;)
    {
        const uint64_t start = (w + (uint64_t) done) & kRingMask;
        const int n = (int) std::min ((uint64_t) (numSamples - done), kRingSize - start);
        peaks.left = std::max (peaks.left, writeSlots (ringL.get() + start, left + done, n, done, pass));
        peaks.right = std::max (peaks.right, writeSlots (ringR.get() + start, right + done, n, done, pass));
        done += n;
    }

    // Sequentially consistent store, then the flag: either the sleeping thread's last look sees
    // this position, or this thread sees it armed and wakes it: one futex wake per frame, made by
    // the block that completes it.
    const uint64_t end = w + (uint64_t) numSamples;
    writePos.store (end, std::memory_order_seq_cst);
    if (wake.isArmed() && end >= wakeAtWritePos.load (std::memory_order_relaxed))
        wake.wake();
    return peaks;
}

//==============================================================================
// The chunk into the frames waiting for the encoder: interleaved as it is at 48000 Hz, else through
// the resampler, which writes interleaved itself. A chunk always fits behind what is left of the
// last frame, unless the host rate is absurdly low: then frames are encoded on the way.
void AudioEngine::takeChunk (const float* left, const float* right, int count, int frameSamples, AudioPacket& packet,
                             std::unique_ptr<AudioPacket>& spare)
{
    if (! needsResample)
    {
        float* out = pendingPcm.data() + pendingCount;
        for (int i = 0; i < count; ++i)
        {
            out[2 * i] = left[i];
            out[2 * i + 1] = right[i];
        }
        pendingCount += 2 * (size_t) count;
        return;
    }

    for (int done = 0; done < count;)
    {
        const int room = (int) ((pendingPcm.size() - pendingCount) / 2);
        const auto result = resampler.process (left + done, right + done, count - done, pendingPcm.data() + pendingCount, room);
        pendingCount += 2 * (size_t) result.produced;
        done += result.consumed;
        if (result.consumed == 0 && result.produced == 0)
            break;   // no room even after encoding: only an encoder that is not running leaves none
        if (done < count)
            encodePendingFrames (frameSamples, packet, spare);
    }
}

void AudioEngine::encodePendingFrames (int frameSamples, AudioPacket& packet, std::unique_ptr<AudioPacket>& spare)
{
    size_t consumed = 0;
    while (encoder.isInitialized() && frameSamples > 0 && pendingCount - consumed >= (size_t) frameSamples)
    {
        if (onFrameToEncoder)
            onFrameToEncoder (pendingPcm.data() + consumed, frameSamples);
        tv::OpusEncoderError error = tv::OpusEncoderError::None;
        if (encoder.encode (pendingPcm.data() + consumed, frameSamples, packet, &error))
        {
            const uint32_t count = packetsEncoded.load (std::memory_order_relaxed) + 1;
            packetsEncoded.store (count, std::memory_order_relaxed);
            if (count % 100 == 0)
                sl_log_info ("Opus: " + juce::String ((juce::int64) count) + " packets encoded");

            if (packetQueue != nullptr)
            {
                // A packet from the pool, refilled: its payload's room is reused. A full queue keeps
                // it as the spare for the next frame.
                if (spare == nullptr)
                    spare.reset (packetPool.take());
                if (spare != nullptr)
                {
                    spare->sequence = packet.sequence;
                    spare->timestamp = packet.timestamp;
                    spare->sampleRate = packet.sampleRate;
                    spare->channels = packet.channels;
                    spare->data.assign (packet.data.begin(), packet.data.end());
                    if (packetQueue->push (spare.get()))
                    {
                        (void) spare.release();
                        if (onPacketQueued)
                            onPacketQueued();
                    }
                    else if (isQueueConsumed && isQueueConsumed())
                    {
                        dropReport.dropped();
                        framesDropped.fetch_add (1, std::memory_order_relaxed);
                    }
                }
            }
            logDroppedFrames (dropReport.dueAfterFrame());
        }
        else if (error != tv::OpusEncoderError::None)
        {
            sl_log_error ("Opus encode error in encoding thread");
        }
        consumed += (size_t) frameSamples;
    }
    // What is left of a frame moves to the front: less than a frame, once per pass.
    if (consumed > 0)
    {
        std::memmove (pendingPcm.data(), pendingPcm.data() + consumed, (pendingCount - consumed) * sizeof (float));
        pendingCount -= consumed;
    }
}

// The write position at which the next frame can be encoded: the samples still missing from it,
// in host samples (through the resampler's needs when resampling).
uint64_t AudioEngine::nextFrameWritePosition (uint64_t readPosition, int frameSamples) const
{
    const auto pending = (int64_t) pendingCount;
    const int64_t missing = std::max<int64_t> (1, ((int64_t) frameSamples - pending + 1) / 2);
    if (! needsResample)
        return readPosition + (uint64_t) missing;

    // The resampler's output comes in bursts: the earliest block that may complete the frame. Early
    // rather than late: waking early costs one look, waking late a whole block.
    return readPosition + (uint64_t) std::max<int64_t> (1, resampler.inputsFor (missing));
}

void AudioEngine::waitForFrame (uint64_t readPosition, int frameSamples)
{
    // A host that wrote nothing during the whole last sleep has stopped: sleep longer, and let its
    // next block, whatever its size, wake the thread.
    const bool quiet = readPosition == writePosAtLastSleep;
    writePosAtLastSleep = readPosition;
    const uint64_t target = quiet ? readPosition + 1 : nextFrameWritePosition (readPosition, frameSamples);

    wakeAtWritePos.store (target, std::memory_order_relaxed);
    wake.arm();
    // Looked at again after arming: whatever changed before a waker saw the flag is seen here.
    if (writePos.load (std::memory_order_seq_cst) >= target || ! running.load (std::memory_order_seq_cst)
        || pendingBitrate.load (std::memory_order_seq_cst) != 0)
    {
        wake.disarm();
        return;
    }
    if (! wake.sleepFor (quiet ? kQuietWaitNs : kIdleWaitNs))
        idleTimeouts.fetch_add (1, std::memory_order_relaxed);
}

void AudioEngine::logDroppedFrames (uint64_t count)
{
    if (count > 0)
        sl_log_info ("AudioEngine: packet queue full, dropped " + juce::String ((juce::int64) count)
                     + (count == 1 ? " frame" : " frames"));
}

void AudioEngine::encodingThreadFunc()
{
    const int frameSamples = encoder.getChannels() * encoder.getFrameSize();
    int64_t lastStandbyCheck = tv::audioclock::nowNanos();
    if (! running.load (std::memory_order_acquire))
        return;
    dropReport.reset();

    AudioPacket packet;
    std::unique_ptr<AudioPacket> spare;

    for (;;)
    {
        bool idle = false;

        const int bitrate = pendingBitrate.exchange (0, std::memory_order_acq_rel);
        if (bitrate >= 1)
            encoder.setBitrate (bitrate, nullptr);

        const uint64_t w = writePos.load (std::memory_order_acquire);
        uint64_t r = readPos.load (std::memory_order_relaxed);
        const uint64_t backlog = w - r;
        uint64_t n = 0;

        if (backlog > kRingSize)
        {
            sl_log_info ("AudioEngine: ring overflow, skipping " + juce::String ((juce::int64) (backlog - kOverflowKeep))
                         + " samples");
            r = w - kOverflowKeep;
            readPos.store (r, std::memory_order_relaxed);
            // The resampler keeps its state: the skip is a jump in the audio either way, and
            // starting it afresh would allocate on this thread.
            n = (uint64_t) kChunkSamples;
        }
        else
        {
            n = std::min (backlog, (uint64_t) kChunkSamples);
            idle = (n == 0);
        }

        if (! idle)
        {
            for (uint64_t i = 0; i < n;)
            {
                const uint64_t slot = (r + i) & kRingMask;
                const uint64_t m = std::min (n - i, kRingSize - slot);
                readSlots (ringL.get() + slot, chunkL.data() + i, (size_t) m);
                readSlots (ringR.get() + slot, chunkR.data() + i, (size_t) m);
                i += m;
            }
            if (afterChunkCopy)
                afterChunkCopy();
            readerFence();

            // The writer may have lapped us while we copied: a slot for position p is overwritten
            // once the writer reaches p + ring size. Such a chunk is not audio we can trust, so
            // the overflow rule applies to it: skip to the newest half ring and read on from there.
            const uint64_t reserved = writeReserve.load (std::memory_order_relaxed);
            if (reserved > r + kRingSize)
            {
                const uint64_t now = writePos.load (std::memory_order_acquire);
                const uint64_t resumeAt = std::max (r, now - std::min (now, kOverflowKeep));
                sl_log_info ("AudioEngine: ring overflow, skipping " + juce::String ((juce::int64) (resumeAt - r))
                             + " samples");
                readPos.store (resumeAt, std::memory_order_release);
            }
            else
            {
                const int count = (int) n;

                double sum = 0.0;
                for (int i = 0; i < count; ++i)
                    sum += (double) chunkL[(size_t) i] * chunkL[(size_t) i] + (double) chunkR[(size_t) i] * chunkR[(size_t) i];
                const float rms = (float) std::sqrt (sum / (2.0 * count));
                if (rms > kAudioRms)
                {
                    lastAudioAtNs = tv::audioclock::nowNanos();
                    if (inStandby && onStandbyChanged)
                    {
                        inStandby = false;
                        // Logged before the handler runs, so the log never trails what the handler shows.
                        sl_log_info ("Resuming stream after standby.");
                        onStandbyChanged (false);
                    }
                }

                if (onChunkRead)
                    onChunkRead (r, chunkL.data(), chunkR.data(), count);

                takeChunk (chunkL.data(), chunkR.data(), count, frameSamples, packet, spare);

                readPos.store (r + n, std::memory_order_release);
            }
        }

        const int64_t now = tv::audioclock::nowNanos();
        if (now - lastStandbyCheck >= kStandbyCheckEveryNs)
        {
            lastStandbyCheck = now;
            if (! inStandby && now - lastAudioAtNs >= kStandbyAfterNs && onStandbyChanged)
            {
                inStandby = true;
                sl_log_info ("Auto-Standby: no audio for 30 min. RTP paused.");
                onStandbyChanged (true);
            }
        }

        encodePendingFrames (frameSamples, packet, spare);

        if (idle)
            waitForFrame (r, frameSamples);

        if (! running.load (std::memory_order_acquire))
        {
            // Drops still waiting for their line are told before the thread ends.
            logDroppedFrames (dropReport.take());
            return;
        }
    }
}
