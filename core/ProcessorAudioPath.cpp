#include "core/PluginProcessor.h"

#include <cmath>

// The processor's audio path: the host's audio thread and the settings that shape the stream.

StreamingGain streamingGainFromDb (float db)
{
    if (! std::isfinite (db))
        db = 0.0f;
    const float clamped = juce::jlimit (-60.0f, 12.0f, db);
    const float linear = clamped <= -59.0f ? 0.0f : std::pow (10.0f, clamped / 20.0f);
    return { clamped, linear };
}

void TorvelveyAudioProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = newSampleRate;
}

void TorvelveyAudioProcessor::releaseResources() {}

void TorvelveyAudioProcessor::processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&)
{
    // Pass-through: the host's buffer is left as it came.
}

void TorvelveyAudioProcessor::setEncoderBitrate (int bitsPerSecond)
{
    encoderBitrate = bitsPerSecond;
}

void TorvelveyAudioProcessor::setStreamingGain (float db)
{
    const auto gain = streamingGainFromDb (db);
    streamingGainDb = gain.db;
    streamingGainLinear = gain.linear;
}
