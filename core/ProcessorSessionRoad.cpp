// The processor's tasks on the session thread: opening a session (the control token, retried while
// the service can't give it, then the DTLS certificate), handing it to the message thread, and
// watching for a DELETE of an earlier stop that the service carries out after our time-out. The
// teardown task is in PluginProcessor.cpp, beside the DELETE request.

#include "core/Log.h"
#include "core/PluginProcessor.h"
#include "core/SteadyClock.h"
#include "webrtc/DtlsCertificate.h"

namespace
{
// A token request that failed is asked again after 1 s, doubling up to 30 s, as the listener poll
// waits out a service that is temporarily unavailable.
constexpr int kFirstRetryMs = 1000;
constexpr int kLongestRetryMs = 30000;

// A DELETE without a reply may land at the service at any time while the session keeps the token it
// carried. The road asks every second for the first 30 s, when that is likeliest, then ever less
// often, down to once a minute, for as long as the session streams: the watch is bounded in what it
// costs and never ends while the risk lasts.
constexpr int kLateDeleteCheckEveryMs = 1000;
constexpr int64_t kLateDeleteQuickMs = 30000;
constexpr int kLateDeleteSlowestCheckMs = 60000;
} // namespace

// Any thread: the session of `generation` is still the one the user asked for.
bool TorvelveyAudioProcessor::isSessionWanted (uint64_t generation) const
{
    return sessionWanted.load() && sessionGeneration->load() == generation;
}

juce::String TorvelveyAudioProcessor::wantedSessionId() const
{
    std::lock_guard<std::mutex> lock (wantedMutex);
    return sessionWanted.load() ? wantedId : juce::String();
}

// Session thread: the service gave `id` this token. A DELETE waiting to land carried an older token,
// when this one differs: the session it aimed at is gone already.
void TorvelveyAudioProcessor::noteTokenOnRoad (const juce::String& id, const juce::String& header)
{
    road.tokens[id] = header;
    const auto late = road.lateDeletes.find (id);
    if (late != road.lateDeletes.end() && late->second.header != header)
        road.lateDeletes.erase (late);
}

// Session thread: shows the trouble in the status text while the start is still wanted.
void TorvelveyAudioProcessor::postSessionTrouble (uint64_t generation, const juce::String& code)
{
    juce::MessageManager::callAsync ([this, alive = aliveToken, generation, code]
                                     {
                                         if (alive->load() && isSessionWanted (generation))
                                             handleSignalingError (code);
                                     });
}

// Session thread. A click that came after this start makes it stop at the next step.
void TorvelveyAudioProcessor::openSessionOnRoad (uint64_t generation, const juce::String& id, SignalingClient* client,
                                                 int retryDelayMs)
{
    if (! isSessionWanted (generation))
        return;

    // The token request opens the session at the service. Only an unload (the road's drain) cuts it
    // short. A request that went out and got no reply may have opened the session all the same, so
    // the road books it for the DELETE as it does an opened one; a refusal opened nothing.
    const auto reply = client->fetchSessionControlToken (id, sessionRoad.abortFlag());
    if (reply.sent && (reply.status == 200 || reply.status < 0))
        road.opened.insert (id);
    if (reply.obtained)
        noteTokenOnRoad (id, client->getSessionControlHeader());
    else if (reply.sent && sessionRoad.abortFlag()->load())
        sl_log_error ("Session: the token request for session " + sl_log_clean (id)
                      + " was given up at unload after it went out; the service may keep that session open");

    if (! isSessionWanted (generation))
        return;

    if (reply.status != 200)
    {
        // The service refused or could not be reached: nothing is open, nothing is shown but the
        // trouble, and the request goes again later. Another machine streaming ends the start.
        if (reply.status == 403 && reply.errorCode == "session_in_use")
        {
            postSessionTrouble (generation, "session_in_use");
            return;
        }
        postSessionTrouble (generation, reply.status < 0 ? "network_unreachable" : "service_temporarily_unavailable");
        const auto delay = retryDelayMs <= 0 ? kFirstRetryMs : juce::jmin (kLongestRetryMs, retryDelayMs * 2);
        sessionRoad.postDelayed ([this, generation, id, client, delay] { openSessionOnRoad (generation, id, client, delay); },
                                 delay);
        return;
    }

    // The key takes a good part of a second: made here once, never on the message thread.
    if (road.certPem.empty() || road.keyPem.empty())
        if (tv::webrtc::makeSelfSignedCertificate (road.certPem, road.keyPem))
            sl_log_info ("WebRTC: DTLS certificate generated");

    juce::MessageManager::callAsync ([this, alive = aliveToken, generation, id, cert = road.certPem, key = road.keyPem]
                                     {
                                         if (alive->load())
                                             sessionOpened (generation, id, cert, key);
                                     });

    if (road.lateDeletes.count (id) > 0)
        sessionRoad.postDelayed ([this, generation, id, client] { checkForLateDelete (generation, id, client, kLateDeleteCheckEveryMs); },
                                 kLateDeleteCheckEveryMs);
}

// Message thread: names the session (which sets off the session-created handler) unless a later
// Start or Stop has taken over.
void TorvelveyAudioProcessor::sessionOpened (uint64_t generation, const juce::String& id, const std::string& certPem,
                                             const std::string& keyPem)
{
    if (! isSessionWanted (generation) || signalingClient == nullptr)
        return;

    if (webrtcManager != nullptr && (webrtcManager->dtlsCertPem.empty() || webrtcManager->dtlsKeyPem.empty())
        && ! certPem.empty() && ! keyPem.empty())
    {
        webrtcManager->dtlsCertPem = certPem;
        webrtcManager->dtlsKeyPem = keyPem;
    }

    // The trouble a retried token request showed is over.
    clearRecoverableStreamingError();
    signalingClient->startWithStudioId (id);
}

// Session thread, while a DELETE without a reply may still land. Asking for the token again opens
// the session anew if that DELETE removed it; the service then hands out a new token, which tells.
void TorvelveyAudioProcessor::checkForLateDelete (uint64_t generation, const juce::String& id, SignalingClient* client,
                                                  int lastDelayMs)
{
    if (! isSessionWanted (generation))
        return;
    const auto late = road.lateDeletes.find (id);
    if (late == road.lateDeletes.end())
        return;
    const auto since = late->second.sinceMs;

    const auto reply = client->fetchSessionControlToken (id, sessionRoad.abortFlag());
    if (reply.obtained)
    {
        noteTokenOnRoad (id, client->getSessionControlHeader());
        if (road.lateDeletes.count (id) == 0)
        {
            sl_log_info ("Session: the service had removed session " + sl_log_clean (id)
                         + " (an earlier stop's DELETE carried out after its time-out); opened it again");
            // The session at the service starts bare: send it the buffer setting again.
            juce::MessageManager::callAsync ([this, alive = aliveToken, generation]
                                             {
                                                 if (alive->load() && isSessionWanted (generation))
                                                     sendBufferUpdateToWorker (getJitterBufferMs());
                                             });
            return;
        }
    }

    if (! isSessionWanted (generation))
        return;
    const bool quick = tvy::steadyClockMs() - since < kLateDeleteQuickMs;
    const auto delay = quick ? kLateDeleteCheckEveryMs : juce::jmin (kLateDeleteSlowestCheckMs, lastDelayMs * 2);
    sessionRoad.postDelayed ([this, generation, id, client, delay] { checkForLateDelete (generation, id, client, delay); },
                             delay);
}
