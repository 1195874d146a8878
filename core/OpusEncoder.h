#pragma once

#include "core/AudioPacket.h"

#include <cstdint>

// libopus's opaque encoder type lives in the global namespace under the same name as our wrapper.
struct OpusEncoder;

namespace tv
{
enum class OpusEncoderError : int
{
    None = 0,
    NotInitialized = 1,
    InvalidArgument = 2,
    CreateFailed = 3,
    EncodeFailed = 4
};

// One libopus encoder (audio application) turning 20 ms frames of interleaved float samples into
// packets. Every operation reports through its optional error out-parameter; nothing throws.
// Initialise and shut down only while no thread encodes; encode and setBitrate from one thread.
class OpusEncoder
{
public:
    OpusEncoder() = default;
    ~OpusEncoder();

    OpusEncoder (const OpusEncoder&) = delete;
    OpusEncoder& operator= (const OpusEncoder&) = delete;

    bool initialize (int sampleRate, int channels, OpusEncoderError* error);
    bool encode (const float* pcm, int sampleCount, AudioPacket& out, OpusEncoderError* error);
    bool setBitrate (int bitsPerSecond, OpusEncoderError* error);
    void shutdown();

    bool isInitialized() const { return state != nullptr; }
    int getSampleRate() const { return sampleRate; }
    int getChannels() const { return channels; }
    int getFrameSize() const { return frameSize; }
    uint32_t getNextSequence() const { return nextSequence; }

    static constexpr int kMaxPacketBytes = 4000;
    static constexpr int kDefaultBitrate = 256000;

private:
    ::OpusEncoder* state = nullptr;
    int sampleRate = 0;
    int channels = 0;
    int frameSize = 0;          // samples per channel in 20 ms
    uint32_t nextSequence = 0;  // sequence of the next packet; wraps at 2^32
};
} // namespace tv
