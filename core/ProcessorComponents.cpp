// Read-outs and setters of the processor that go through its components. Each answers 0 or false
// while the component that holds the value does not exist.

#include "core/PluginProcessor.h"

int TorvelveyAudioProcessor::getConnectedListenerCount() const
{
    return webrtcManager != nullptr ? juce::jmax (0, webrtcManager->connectedCount.load()) : 0;
}

int TorvelveyAudioProcessor::getRegisteredListenerCount() const
{
    return signalingClient != nullptr ? signalingClient->registeredListenerCount.load() : 0;
}

int TorvelveyAudioProcessor::getNotListeningCount() const
{
    return signalingClient != nullptr ? signalingClient->notListeningCount.load() : 0;
}

int TorvelveyAudioProcessor::getAnsweredListenerCount() const
{
    return signalingClient != nullptr ? signalingClient->answeredListenerCount.load() : 0;
}

bool TorvelveyAudioProcessor::isSignalingUnreachable() const
{
    return signalingClient != nullptr && signalingClient->consecutivePollFailures.load() >= 3;
}

int TorvelveyAudioProcessor::getJitterBufferMs() const
{
    // The buffer setting lives in the WebRTC manager; without one it reads 0 (Auto).
    return webrtcManager != nullptr ? webrtcManager->jitterBufferMs.load() : 0;
}

void TorvelveyAudioProcessor::setJitterBufferMs (int ms)
{
    if (webrtcManager != nullptr)
        webrtcManager->jitterBufferMs = ms;
    sendBufferUpdateToWorker (ms);
}

// To the session being streamed: a project restored meanwhile may have changed the studio id, which
// names only the next session. Without a session, to the studio id.
void TorvelveyAudioProcessor::sendBufferUpdateToWorker (int ms)
{
    if (signalingClient == nullptr)
        return;
    auto target = signalingClient->getSessionId();
    if (target.isEmpty())
        target = studioId;
    if (target.isEmpty())
        return;
    signalingClient->updateSessionBuffer (target, ms, "1.0.21", juce::PluginHostType().getHostDescription());
}
