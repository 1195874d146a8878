// The processor's handlers of the signaling client's reports: pacing the listener poll (and with it
// the lock file and the two-hour auto-close), the session-created start-up, new listeners and their
// answers, and the service's error codes.

#include "core/Log.h"
#include "core/PluginProcessor.h"

#include <chrono>

namespace
{
constexpr int64_t kAutoCloseAfterMs = 7200000;
constexpr int64_t kFastStandbyMs = 900000;
constexpr int64_t kStartupWindowMs = 60000;

int64_t steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
}
} // namespace

// Runs on the signaling thread before each wait of the listener poll: only atomics, the lock file
// and messages posted to the message thread.
int TorvelveyAudioProcessor::handlePollInterval()
{
    // Nothing to pace while this instance does not stream. The WebRTC manager's `active` flag takes
    // the place of this test once the manager exists.
    if (sActiveStreamingInstance.load() != this)
        return 30000;

    refreshStreamingLock();

    const auto* client = signalingClient.get();
    const bool pending = client != nullptr
                      && client->registeredListenerCount.load() > client->answeredListenerCount.load();
    const int connected = getConnectedListenerCount();
    const bool standby = inStandby.load();
    const auto now = steadyMs();
    const auto since = standbySinceMs.load();
    const int64_t standbyFor = since > 0 ? now - since : 0;

    if (standby && connected == 0 && ! pending && standbyFor >= kAutoCloseAfterMs && ! autoCloseTriggered.exchange (true))
    {
        sl_log_info ("Auto-close: " + juce::String (standbyFor / 60000)
                     + juce::String::fromUTF8 (" min en standby sin oyentes — cerrando la sesión"));
        auto token = autoCloseAliveToken;
        juce::MessageManager::callAsync ([this, token]
                                         {
                                             if (! token->load())
                                                 return;
                                             autoClosedNotice = true;
                                             stopStreaming (3, true);
                                         });
    }

    if (pending)
        return 1000;
    if (connected > 0)
        return 5000;
    if (standby)
    {
        if (standbyFor < kFastStandbyMs)
            return 5000;
        if (standbyFor < kAutoCloseAfterMs)
            return 15000;
        return 45000;
    }
    const auto started = streamingStartedMs.load();
    if (started <= 0 || now - started < kStartupWindowMs)
        return 1000;
    return 5000;
}

// Runs inside startStreaming, on the message thread.
void TorvelveyAudioProcessor::handleSessionCreated (const juce::String& link)
{
    sl_log_info ("PluginProcessor: onSessionCreated, starting listener poll");
    listenUrl = link;

    auto token = aliveToken;
    juce::MessageManager::callAsync ([this, token, link]
                                     {
                                         if (token->load())
                                             notifyListenUrl (link);
                                     });

    // The WebRTC manager, once present, gets the session id, prefetches TURN credentials and starts
    // its send loop here; the buffer setting comes from it.
    sendBufferUpdateToWorker (getJitterBufferMs());

    if (signalingClient != nullptr)
        signalingClient->pollForListeners (signalingClient->getSessionId());
}

void TorvelveyAudioProcessor::handleNewListener (const juce::String& listenerId)
{
    sl_log_info ("PluginProcessor: new listener " + listenerId);
    clearRecoverableStreamingError();
    // The WebRTC manager builds the listener's connection here once it exists.
}

void TorvelveyAudioProcessor::handleListenerAnswer (const juce::String& listenerId, const juce::String& answerSdp,
                                                    const juce::StringArray& candidates)
{
    sl_log_info ("PluginProcessor: answer for listener " + listenerId);
    clearRecoverableStreamingError();
    // The WebRTC manager applies the answer and candidates here once it exists.
    juce::ignoreUnused (answerSdp, candidates);
}

void TorvelveyAudioProcessor::handleSignalingError (const juce::String& code)
{
    if (code == "session_in_use")
    {
        lastStreamingError = "Another machine is streaming.";
        stopStreaming (3, true);
        connectionState = WebRTCState::Error;
        notifyState (WebRTCState::Error);
    }
    else if (code == "service_temporarily_unavailable")
    {
        lastStreamingError = juce::String::fromUTF8 ("Server temporarily unavailable. Retrying…");
        notifyState (connectionState.load());
    }
    else if (code == "network_unreachable")
    {
        lastStreamingError = "No connection to Torvel";
        notifyState (connectionState.load());
    }
    else
    {
        connectionState = WebRTCState::Error;
        notifyState (WebRTCState::Error);
    }
}
