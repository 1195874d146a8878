#include "core/PluginProcessor.h"
#include "core/StreamSamples.h"

#include <algorithm>
#include <cmath>
#include <limits>

// The processor's audio path: the host's audio thread and the settings that shape the stream.
// processBlock allocates nothing, locks nothing, logs nothing and never sleeps.

namespace
{
constexpr int kMinScratchSamples = 8192;
constexpr double kBeepSeconds = 0.18;
constexpr double kBeepLevel = 0.25;
constexpr double kBeepLowHz = 880.0;
constexpr double kBeepHighHz = 1320.0;
constexpr int64_t kBeepMaxAgeMs = 2000;
constexpr double kFastRatio = 2.0;
constexpr int kFastWindowsToLatch = 5;
constexpr int kSlowWindowsToRelease = 2;
// The stream's gain and mute move over this long: no click, and still at once to the ear.
constexpr double kGainRampSeconds = 0.005;
// Samples per step while the gain ramps (the per-sample gains live on the stack).
constexpr int kRampPiece = 256;

bool isUsableRate (double rate)
{
    return std::isfinite (rate) && rate > 0.0;
}

// A finite peak times the gain (at most +12 dB) can still overflow near the top of the float range.
float gainedPeak (float peak, float gain)
{
    return juce::jmin (peak * gain, std::numeric_limits<float>::max());
}

void raisePeak (std::atomic<float>& held, float peak)
{
    float seen = held.load (std::memory_order_relaxed);
    while (peak > seen && ! held.compare_exchange_weak (seen, peak, std::memory_order_relaxed))
    {
    }
}

double beepEnvelope (double t)
{
    if (t < 0.05)
        return t * (1.0 / 0.05);
    if (t < 0.35)
        return 1.0;
    const double fall = (1.0 - t) * (1.0 / 0.65);
    return fall * fall;
}
} // namespace

StreamingGain streamingGainFromDb (float db)
{
    if (! std::isfinite (db))
        db = 0.0f;
    const float clamped = juce::jlimit (-60.0f, 12.0f, db);
    const float linear = clamped <= -59.0f ? 0.0f : std::pow (10.0f, clamped / 20.0f);
    return { clamped, linear };
}

void TorvelveyAudioProcessor::prepareToPlay (double newSampleRate, int samplesPerBlock)
{
    // A rate the host should never send would divide by zero in the speed windows and the beep:
    // keep 0, which turns both off, and let the engine stay stopped.
    sampleRate = isUsableRate (newSampleRate) ? newSampleRate : 0.0;

    const int scratchSamples = juce::jmax (samplesPerBlock, kMinScratchSamples);
    if (scratchBuffer.getNumChannels() != 2 || scratchBuffer.getNumSamples() != scratchSamples)
        scratchBuffer.setSize (2, scratchSamples, false, true, true);
    scratchBuffer.clear();

    // A new stream starts at its gain, without a ramp from wherever the last one ended.
    streamGainRamp.reset (isUsableRate (newSampleRate) ? newSampleRate : 48000.0, kGainRampSeconds);
    streamGainRamp.setCurrentAndTargetValue (muted.load() ? 0.0f : streamingGainLinear.load());

    if (audioEngine != nullptr)
    {
        audioEngine->prepareToPlay (newSampleRate, samplesPerBlock);
        audioEngine->setEncoderBitrate (encoderBitrate.load());
    }
}

void TorvelveyAudioProcessor::releaseResources()
{
    if (audioEngine != nullptr)
        audioEngine->releaseResources();
}

void TorvelveyAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    const int numSamples = buffer.getNumSamples();
    const int hostChannels = buffer.getNumChannels();
    const int outputChannels = juce::jmin (getTotalNumOutputChannels(), hostChannels);

    for (int ch = getTotalNumInputChannels(); ch < outputChannels; ++ch)
        buffer.clear (ch, 0, numSamples);

    // Speed windows: a host that delivers audio at twice real time or faster is rendering, not
    // playing; five such windows in a row latch the state, two slower ones release it.
    if (numSamples > 0 && sampleRate > 0.0)
    {
        const int64_t now = tv::audioclock::nowNanos();
        if (rateWindowStartTicks == 0)
            rateWindowStartTicks = now;

        const double blockSeconds = numSamples / sampleRate;
        rateWindowAudioSeconds += blockSeconds;
        const double elapsed = (double) (now - rateWindowStartTicks) / 1.0e9;

        if (elapsed > 1.0 && rateWindowAudioSeconds < 0.5)
        {
            rateWindowAudioSeconds = blockSeconds;
            rateWindowStartTicks = now;
        }
        else if (rateWindowAudioSeconds >= 0.1)
        {
            const double ratio = elapsed > 0.000001 ? rateWindowAudioSeconds / elapsed : 1000.0;
            speedRatioX10.store ((int) (ratio * 10.0 + 0.5), std::memory_order_relaxed);

            const bool fast = fasterThanRealtime.load (std::memory_order_relaxed);
            if (ratio >= kFastRatio)
            {
                slowWindowCount = 0;
                if (! fast && ++fastWindowCount >= kFastWindowsToLatch)
                {
                    fasterThanRealtime.store (true, std::memory_order_relaxed);
                    fastWindowCount = 0;
                }
            }
            else
            {
                fastWindowCount = 0;
                if (fast && ++slowWindowCount >= kSlowWindowsToRelease)
                {
                    fasterThanRealtime.store (false, std::memory_order_relaxed);
                    slowWindowCount = 0;
                }
            }

            rateWindowAudioSeconds = 0.0;
            rateWindowStartTicks = now;
        }
    }

    // Offline or fast rendering: only the host's audio passes; a pending beep request waits.
    if (isNonRealtime() || fasterThanRealtime.load (std::memory_order_relaxed))
        return;

    // The stream copy, in slices of the scratch buffer, so that gain and mute apply to every
    // block whatever its length; a host buffer with more than two channels streams its first two.
    const int scratchSamples = scratchBuffer.getNumChannels() >= 2 ? scratchBuffer.getNumSamples() : 0;
    if (hostChannels > 0 && numSamples > 0 && scratchSamples > 0)
    {
        const float gain = streamingGainLinear.load();
        const bool mute = muted.load();
        streamGainRamp.setTargetValue (mute ? 0.0f : gain);
        const bool hostCleared = buffer.hasBeenCleared();
        float* copyL = scratchBuffer.getWritePointer (0);
        float* copyR = scratchBuffer.getWritePointer (1);
        const float* hostL = buffer.getReadPointer (0);
        const float* hostR = buffer.getReadPointer (hostChannels > 1 ? 1 : 0);

        // One pass per channel over the host's samples makes the stream copy straight in the
        // engine's rings (gain, mute and cleaning) and measures the level on the way; the scratch
        // buffer only serves the silence of a cleared host buffer. While the gain ramps, it goes
        // in short steps with a gain per sample; once it stands, a muted or zero gain writes
        // exact silence.
        float peakL = 0.0f, peakR = 0.0f;
        for (int start = 0; start < numSamples; start += scratchSamples)
        {
            const int n = juce::jmin (scratchSamples, numSamples - start);
            AudioEngine::BlockPeaks peaks;
            if (hostCleared)
            {
                juce::FloatVectorOperations::clear (copyL, n);
                juce::FloatVectorOperations::clear (copyR, n);
                if (audioEngine != nullptr)
                    audioEngine->processBlock (copyL, copyR, n);
                streamGainRamp.skip (n);
            }
            else if (audioEngine != nullptr)
            {
                for (int done = 0; done < n;)
                {
                    const float* inL = hostL + start + done;
                    const float* inR = hostR + start + done;
                    AudioEngine::BlockPeaks part;
                    int m = n - done;
                    if (streamGainRamp.isSmoothing())
                    {
                        m = juce::jmin (m, kRampPiece);
                        float gains[kRampPiece];
                        for (int k = 0; k < m; ++k)
                            gains[k] = streamGainRamp.getNextValue();
                        part = audioEngine->processBlock (inL, inR, m, gains);
                    }
                    else
                    {
                        const float applied = streamGainRamp.getTargetValue();
                        part = audioEngine->processBlock (inL, inR, m, applied, applied == 0.0f);
                    }
                    peaks.left = juce::jmax (peaks.left, part.left);
                    peaks.right = juce::jmax (peaks.right, part.right);
                    done += m;
                }
            }
            else
            {
                peaks.left = tv::stream::process (hostL + start, nullptr, n, gain, mute);
                peaks.right = tv::stream::process (hostR + start, nullptr, n, gain, mute);
                streamGainRamp.skip (n);
            }
            // Rounding is monotonic, so the loudest sample after the gain is the gained loudest one.
            peakL = juce::jmax (peakL, gainedPeak (peaks.left, gain));
            peakR = juce::jmax (peakR, gainedPeak (peaks.right, gain));
        }

        // Taken before the mute, so the meter keeps moving while the stream is muted. Raised to the
        // largest peak since the editor took it; a locked exchange only when this block is louder
        // than what waits. A read-out that orders nothing: relaxed.
        raisePeak (blockPeakL, peakL);
        raisePeak (blockPeakR, peakR);
    }

    // Connection beep: only for a fresh request, never while the host records. Looked at before it
    // is taken, so that a block without a request costs no locked exchange.
    const int64_t requestedAt = beepRequestedAtMs.load (std::memory_order_relaxed) != 0 ? beepRequestedAtMs.exchange (0) : 0;
    if (requestedAt != 0 && sampleRate > 0.0)
    {
        const int64_t nowMs = tv::audioclock::nowMs();
        bool recording = false;
        if (auto* playHead = getPlayHead())
            if (const auto position = playHead->getPosition())
                recording = position->getIsRecording();

        if (nowMs - requestedAt <= kBeepMaxAgeMs && ! recording)
        {
            beepTotalSamples = (int) (sampleRate * kBeepSeconds);
            beepPhase = 0.0;
            beepSamplesRemaining.store (beepTotalSamples);
        }
    }

    // The beep goes into what the host hears only; the stream got its copy above.
    const int remaining = beepSamplesRemaining.load();
    if (remaining >= 1 && outputChannels >= 1 && beepTotalSamples > 0)
    {
        const int k = juce::jmin (remaining, numSamples);
        const int half = beepTotalSamples / 2;
        float* out0 = buffer.getWritePointer (0);
        float* out1 = outputChannels >= 2 ? buffer.getWritePointer (1) : nullptr;

        // Within a stretch of one tone, sin(phase) comes from rotating phasors rather than a sin
        // call per sample: four of them, one per sample modulo four, so that the four products
        // of a group don't wait on each other. Same values to rounding.
        for (int i = 0; i < k;)
        {
            const int startPos = beepTotalSamples - remaining + i;
            const bool first = startPos < half;
            const int halfStart = first ? 0 : half;
            const int halfLength = first ? half : beepTotalSamples - half;
            const int count = juce::jmin (k - i, halfStart + halfLength - startPos);
            const double step = juce::MathConstants<double>::twoPi * (first ? kBeepLowHz : kBeepHighHz) / sampleRate;
            const double inverseLength = halfLength > 0 ? 1.0 / halfLength : 0.0;

            const double stepSin = std::sin (step), stepCos = std::cos (step);
            const double groupSin = std::sin (4.0 * step), groupCos = std::cos (4.0 * step);
            double s[4], c[4];
            s[0] = std::sin (beepPhase + step);
            c[0] = std::cos (beepPhase + step);
            for (int j = 1; j < 4; ++j)
            {
                s[j] = s[j - 1] * stepCos + c[j - 1] * stepSin;
                c[j] = c[j - 1] * stepCos - s[j - 1] * stepSin;
            }

            // The tone goes into a small buffer first, then into the output with vector adds and clips.
            constexpr int kPiece = 256;
            alignas (16) float tone[kPiece];
            for (int done = 0; done < count;)
            {
                const int m = juce::jmin (kPiece, count - done);
                auto value = [&] (int index, double sine) {
                    const int pos = startPos + done + index;
                    const double envelope = halfLength > 0 ? beepEnvelope ((pos - halfStart) * inverseLength) : 0.0;
                    return (float) (envelope * kBeepLevel * sine);
                };

                int n = 0;
                for (; n + 4 <= m; n += 4)
                {
                    for (int j = 0; j < 4; ++j)
                        tone[n + j] = value (n + j, s[j]);
                    for (int j = 0; j < 4; ++j)
                    {
                        const double nextS = s[j] * groupCos + c[j] * groupSin;
                        c[j] = c[j] * groupCos - s[j] * groupSin;
                        s[j] = nextS;
                    }
                }
                if (n < m)
                {
                    // A piece ends mid-group: use what is left of this group, then realign the
                    // phasors so the next piece starts at its own first sample.
                    const int used = m - n;
                    for (int j = 0; j < used; ++j)
                        tone[n + j] = value (n + j, s[j]);
                    double nextS[4], nextC[4];
                    for (int j = 0; j < 4; ++j)
                    {
                        const int from = j + used;
                        if (from < 4)
                        {
                            nextS[j] = s[from];
                            nextC[j] = c[from];
                        }
                        else
                        {
                            nextS[j] = s[from - 4] * groupCos + c[from - 4] * groupSin;
                            nextC[j] = c[from - 4] * groupCos - s[from - 4] * groupSin;
                        }
                    }
                    std::copy (nextS, nextS + 4, s);
                    std::copy (nextC, nextC + 4, c);
                }

                float* dest0 = out0 + i + done;
                juce::FloatVectorOperations::add (dest0, tone, m);
                juce::FloatVectorOperations::clip (dest0, dest0, -1.0f, 1.0f, m);
                if (out1 != nullptr)
                {
                    float* dest1 = out1 + i + done;
                    juce::FloatVectorOperations::add (dest1, tone, m);
                    juce::FloatVectorOperations::clip (dest1, dest1, -1.0f, 1.0f, m);
                }
                done += m;
            }

            beepPhase = std::fmod (beepPhase + step * count, juce::MathConstants<double>::twoPi);
            i += count;
        }

        beepSamplesRemaining.store (remaining - k);
    }
}

void TorvelveyAudioProcessor::setEncoderBitrate (int bitsPerSecond)
{
    encoderBitrate = bitsPerSecond;
    if (audioEngine != nullptr)
        audioEngine->setEncoderBitrate (bitsPerSecond);
}

void TorvelveyAudioProcessor::setStreamingGain (float db)
{
    const auto gain = streamingGainFromDb (db);
    streamingGainDb = gain.db;
    streamingGainLinear = gain.linear;
}
