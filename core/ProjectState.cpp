#include "core/Log.h"
#include "core/PluginProcessor.h"
#include "core/StateChunkCheck.h"
#include "core/WallClock.h"

#include <cmath>

namespace
{
constexpr juce::int64 kMoveWindowMs = 3000;

// Ids restored from a project name the session in a URL and on disk: accept only the plain forms
// that ids we make (and sane hand-made ones) have.
bool isAcceptableStudioId (const juce::String& id)
{
    return id.length() >= 1 && id.length() <= 64
        && id.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-");
}
} // namespace

void TorvelveyAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    juce::XmlElement xml ("TorvelVeyState");
    xml.setAttribute ("streaming", webrtcManager != nullptr && webrtcManager->active.load() ? 1 : 0);
    xml.setAttribute ("encoderBitrate", encoderBitrate.load());
    xml.setAttribute ("jitterBufferMs", webrtcManager != nullptr ? webrtcManager->jitterBufferMs.load() : 0);
    xml.setAttribute ("reconnectBeep", reconnectBeepEnabled.load() ? 1 : 0);
    xml.setAttribute ("streamingGainDb", static_cast<double> (streamingGainDb.load()));
    xml.setAttribute ("stateTimestamp", juce::String (tvy::wallClockMs()));
    xml.setAttribute ("studioId", studioId);
    copyXmlToBinary (xml, destData);
}

void TorvelveyAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 0)
        return;
    if (const auto* why = tvy::whyStateChunkIsRefused (data, sizeInBytes))
    {
        sl_log_error ("setStateInformation: ignoring project state: " + juce::String (why));
        return;
    }
    const auto xml = getXmlFromBinary (data, sizeInBytes);
    if (xml == nullptr || ! xml->hasTagName ("TorvelVeyState"))
        return;

    setEncoderBitrate (xml->getIntAttribute ("encoderBitrate", 256000));
    // Restored without telling the service: the next session start sends it.
    if (webrtcManager != nullptr)
        webrtcManager->jitterBufferMs = xml->getIntAttribute ("jitterBufferMs", 0);
    reconnectBeepEnabled = xml->getIntAttribute ("reconnectBeep", 0) != 0;
    // Clamped while still a double, infinities included: the gain setter reads any value that is
    // not finite as 0 dB, so a project saved silent would stream at full level. NaN says nothing
    // and is left to the setter.
    auto gainDb = xml->getDoubleAttribute ("streamingGainDb", 0.0);
    if (! std::isnan (gainDb))
        gainDb = juce::jlimit (-60.0, 12.0, gainDb);
    setStreamingGain (static_cast<float> (gainDb));

    const auto restoredId = xml->getStringAttribute ("studioId");
    if (restoredId.isNotEmpty() && restoredId != studioId)
    {
        if (isAcceptableStudioId (restoredId))
        {
            studioId = restoredId;
            studioIdFromProjectPending = true;
        }
        else
        {
            sl_log_error ("setStateInformation: ignoring malformed studioId from project");
        }
    }

    // `saved` is tested before the subtraction: a crafted, hugely negative time stamp must not
    // overflow it.
    const auto saved = xml->getStringAttribute ("stateTimestamp", "0").getLargeIntValue();
    if (saved < 1 || xml->getIntAttribute ("streaming", 0) == 0)
        return;
    const auto dt = tvy::wallClockMs() - saved;
    if (dt >= 0 && dt < kMoveWindowMs)
    {
        sl_log_info ("setStateInformation: detected plugin move (dt=" + juce::String (dt)
                     + "ms), setting pendingAutoStart");
        pendingAutoStart = true;
    }
}

void TorvelveyAudioProcessor::applyPendingProjectState()
{
    if (studioIdFromProjectPending)
    {
        persistStudioId();
        studioIdFromProjectPending = false;
    }
    if (pendingAutoStart.exchange (false))
        startStreaming();
}
