// The processor's handlers of the components' reports: pacing the listener poll (and with it the lock
// file and the two-hour auto-close), standby, a listener connecting (the beep request), the
// session-created start-up, new listeners and their answers, the service's error codes and the
// WebRTC manager's state.

#include "core/Log.h"
#include "core/PluginProcessor.h"
#include "core/SteadyClock.h"

namespace
{
constexpr int64_t kAutoCloseAfterMs = 7200000;
constexpr int64_t kFastStandbyMs = 900000;
constexpr int64_t kStartupWindowMs = 60000;
} // namespace

// Runs on the signaling thread before each wait of the listener poll: only atomics, the lock file
// and messages posted to the message thread.
int TorvelveyAudioProcessor::handlePollInterval()
{
    // Nothing to pace while this instance does not stream.
    if (webrtcManager == nullptr || ! webrtcManager->active.load())
        return 30000;

    refreshStreamingLock();

    const auto* client = signalingClient.get();
    const bool pending = client != nullptr
                      && client->registeredListenerCount.load() > client->answeredListenerCount.load();
    const int connected = getConnectedListenerCount();
    const bool standby = inStandby.load();
    const auto now = tvy::steadyClockMs();
    const auto since = standbySinceMs.load();
    const int64_t standbyFor = since > 0 ? now - since : 0;

    if (standby && connected == 0 && ! pending && standbyFor >= kAutoCloseAfterMs && ! autoCloseTriggered.exchange (true))
    {
        sl_log_info ("Auto-close: " + juce::String (standbyFor / 60000)
                     + juce::String::fromUTF8 (" min en standby sin oyentes — cerrando la sesión"));
        // Tied to this session: a Stop and a Start before the message is delivered leave the new
        // session alone.
        auto token = autoCloseAliveToken;
        juce::MessageManager::callAsync ([this, token, generation = sessionGeneration->load()]
                                         {
                                             if (! token->load() || ! isSessionWanted (generation))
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

// Encoding thread: only atomics and the signaling client's queue (its session id is read under the
// client's lock, so it never races the message thread naming or clearing the session).
void TorvelveyAudioProcessor::handleStandbyChanged (bool standby)
{
    if (standby)
    {
        if (webrtcManager == nullptr || ! webrtcManager->active.load())
            return;
        inStandby = true;
        standbySinceMs = tvy::steadyClockMs();
    }
    else
    {
        inStandby = false;
        standbySinceMs = 0;
    }

    if (signalingClient == nullptr)
        return;
    const auto sessionId = signalingClient->getSessionId();
    if (sessionId.isEmpty())
        return;
    if (standby)
        signalingClient->pauseSession (sessionId);
    else
        signalingClient->resumeSession (sessionId);
}

// The rtc library's callback thread: an atomic store only. The audio path plays the beep.
void TorvelveyAudioProcessor::handleListenerConnected (const std::string& listenerId)
{
    const bool beep = reconnectBeepEnabled.load();
    sl_log_info ("PluginProcessor: listener " + sl_log_clean (juce::String::fromUTF8 (listenerId.c_str())) + " connected, reconnectBeepEnabled="
                 + (beep ? "true" : "false"));
    if (beep)
        beepRequestedAtMs = tv::audioclock::nowMs();
}

// Message thread (posted by the manager): its report replaces an Error the processor had set.
void TorvelveyAudioProcessor::handleStateChanged (WebRTCState state)
{
    connectionState = state;
    notifyState (state);
}

// Message thread, once the session thread has opened the session that startStreaming asked for.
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

    if (webrtcManager != nullptr && signalingClient != nullptr)
    {
        webrtcManager->setSessionId (signalingClient->getSessionId());
        webrtcManager->prefetchTurnCredentials();
        webrtcManager->startSendLoop();
    }
    sendBufferUpdateToWorker (getJitterBufferMs());

    if (signalingClient != nullptr)
        signalingClient->pollForListeners (signalingClient->getSessionId());
}

void TorvelveyAudioProcessor::handleNewListener (const juce::String& listenerId)
{
    sl_log_info ("PluginProcessor: new listener " + sl_log_clean (listenerId));
    clearRecoverableStreamingError();
    if (webrtcManager != nullptr)
        webrtcManager->addListener (listenerId.toStdString());
}

void TorvelveyAudioProcessor::handleListenerAnswer (const juce::String& listenerId, const juce::String& answerSdp,
                                                    const juce::StringArray& candidates)
{
    sl_log_info ("PluginProcessor: answer for listener " + sl_log_clean (listenerId));
    clearRecoverableStreamingError();
    if (webrtcManager != nullptr)
        webrtcManager->onListenerAnswer (listenerId.toStdString(), answerSdp.toStdString(), candidates);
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
