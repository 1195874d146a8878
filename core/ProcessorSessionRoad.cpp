// The processor's tasks on the session thread: opening a session (the control token, then the DTLS
// certificate), handing it to the message thread, and watching for a DELETE of an earlier stop that
// the service carries out after our time-out. The teardown task is in PluginProcessor.cpp, beside
// the DELETE request.

#include "core/Log.h"
#include "core/PluginProcessor.h"
#include "core/SteadyClock.h"
#include "webrtc/DtlsCertificate.h"

namespace
{
constexpr int kLateDeleteCheckEveryMs = 1000;
} // namespace

// Any thread: the session of `generation` is still the one the user asked for.
bool TorvelveyAudioProcessor::isSessionWanted (uint64_t generation) const
{
    return sessionWanted.load() && sessionGeneration->load() == generation;
}

// Session thread. A click that came after this start makes it stop at the next step.
void TorvelveyAudioProcessor::openSessionOnRoad (uint64_t generation, const juce::String& id, SignalingClient* client)
{
    if (! isSessionWanted (generation))
        return;

    // The token request opens the session at the service; a DELETE queued behind this task removes
    // it, and needs the token to do so: once sent, this request is never cut short, not even by the
    // destructor. Until then (a name lookup or a connection still under way) nothing is open at the
    // service, and a drain ends it at once, so that a hanging lookup can't hold up the unload.
    if (client->fetchSessionControlToken (id, sessionRoad.abortFlag(), true))
        road.openedId = id;

    if (! isSessionWanted (generation))
        return;

    // The key takes a good part of a second: made here once, never on the message thread.
    if (road.certPem.empty() || road.keyPem.empty())
        if (tv::webrtc::makeSelfSignedCertificate (road.certPem, road.keyPem))
            sl_log_info ("WebRTC: DTLS certificate generated");

    juce::MessageManager::callAsync ([this, alive = aliveToken, generation, id, cert = road.certPem, key = road.keyPem]
                                     {
                                         if (alive->load())
                                             sessionOpened (generation, id, cert, key);
                                     });

    if (road.lateDeleteUntilMs > tvy::steadyClockMs())
        sessionRoad.postDelayed ([this, generation, id, client] { checkForLateDelete (generation, id, client); },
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

    signalingClient->startWithStudioId (id);
}

// Session thread, while a DELETE that timed out may still land. Asking for the token again opens
// the session anew if that DELETE removed it; the service then hands out a new token, which tells.
void TorvelveyAudioProcessor::checkForLateDelete (uint64_t generation, const juce::String& id, SignalingClient* client)
{
    if (! isSessionWanted (generation))
        return;

    const auto before = client->getSessionControlHeader();
    client->fetchSessionControlToken (id, sessionRoad.abortFlag());
    const auto after = client->getSessionControlHeader();

    if (before.isNotEmpty() && after.isNotEmpty() && before != after)
    {
        road.lateDeleteUntilMs = 0;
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

    if (road.lateDeleteUntilMs > tvy::steadyClockMs())
        sessionRoad.postDelayed ([this, generation, id, client] { checkForLateDelete (generation, id, client); },
                                 kLateDeleteCheckEveryMs);
}
