/*
 * Wraps one libopus encoder. initialize creates it and resets the frame size and sequence, encode
 * turns exactly one 20 ms frame of interleaved floats into an AudioPacket, setBitrate changes its
 * rate, and shutdown frees it. Every call reports its outcome through the optional error pointer.
 * initialize and the destructor both go through shutdown first, so initialising again never leaks
 * the old encoder.
 */
#include "core/OpusEncoder.h"
#include "core/Log.h"

#include <opus.h>

namespace tv
{
namespace
{
void setError (OpusEncoderError* error, OpusEncoderError value)
{
    if (error != nullptr)
        *error = value;
}
} // namespace

OpusEncoder::~OpusEncoder()
{
    shutdown();
}

bool OpusEncoder::initialize (int newSampleRate, int newChannels, OpusEncoderError* error)
{
    shutdown();

    if (newSampleRate <= 0 || (newChannels != 1 && newChannels != 2))
    {
        setError (error, OpusEncoderError::InvalidArgument);
        return false;
    }

    int code = 0;
    ::OpusEncoder* created = opus_encoder_create (newSampleRate, newChannels, OPUS_APPLICATION_AUDIO, &code);
    if (code != OPUS_OK || created == nullptr)
    {
        // Handles an encoder that comes back together with a failing code: it is destroyed, so
        // nothing leaks.
        if (created != nullptr)
            opus_encoder_destroy (created);
        setError (error, OpusEncoderError::CreateFailed);
        sl_log_error ("Opus encoder init failed: " + juce::String (code));
        return false;
    }

    opus_encoder_ctl (created, OPUS_SET_BITRATE (kDefaultBitrate));

    state = created;
    sampleRate = newSampleRate;
    channels = newChannels;
    // One fiftieth of a second: at 48000 Hz that is 960 samples per channel, so encode expects
    // 1920 floats for stereo.
    frameSize = newSampleRate / 50;
    nextSequence = 0;
    setError (error, OpusEncoderError::None);

    sl_log_info ("Opus encoder initialized: " + juce::String (newSampleRate) + " Hz, " + juce::String (newChannels)
                 + " ch, 20ms frame");
    return true;
}

bool OpusEncoder::encode (const float* pcm, int sampleCount, AudioPacket& out, OpusEncoderError* error)
{
    if (pcm == nullptr || state == nullptr)
    {
        setError (error, OpusEncoderError::NotInitialized);
        return false;
    }
    if (sampleCount != channels * frameSize)
    {
        setError (error, OpusEncoderError::InvalidArgument);
        return false;
    }

    // The buffer is grown to the largest payload before encoding and trimmed to the returned byte
    // count afterwards. A pooled packet's reserved capacity is therefore reused.
    out.data.resize ((size_t) kMaxPacketBytes);
    const opus_int32 n = opus_encode_float (state, pcm, frameSize, out.data.data(), kMaxPacketBytes);
    if (n < 0)
    {
        setError (error, OpusEncoderError::EncodeFailed);
        sl_log_error ("Opus encode failed: " + juce::String ((int) n));
        return false;
    }

    out.data.resize ((size_t) n);
    // The sequence advances only on success, so a failed frame leaves no gap in the numbering.
    out.sequence = nextSequence++;
    out.timestamp = 0;
    out.sampleRate = sampleRate;
    out.channels = (uint8_t) channels;
    setError (error, OpusEncoderError::None);
    return true;
}

bool OpusEncoder::setBitrate (int bitsPerSecond, OpusEncoderError* error)
{
    if (state == nullptr)
    {
        setError (error, OpusEncoderError::NotInitialized);
        return false;
    }
    const int r = opus_encoder_ctl (state, OPUS_SET_BITRATE (bitsPerSecond));
    setError (error, r == OPUS_OK ? OpusEncoderError::None : OpusEncoderError::EncodeFailed);
    return r == OPUS_OK;
}

void OpusEncoder::shutdown()
{
    if (state != nullptr)
    {
        opus_encoder_destroy (state);
        state = nullptr;
    }
    sampleRate = 0;
    channels = 0;
    frameSize = 0;
}
} // namespace tv
