#include "core/PluginProcessor.h"
#include "core/Log.h"
#include "core/CurlTransfer.h"
#include "core/Platform.h"
#include "core/ServiceConfig.h"
#include "core/SteadyClock.h"
#include "ui/PluginEditor.h"

#include <curl/curl.h>

#include <cmath>
#include <mutex>

std::atomic<TorvelveyAudioProcessor*> TorvelveyAudioProcessor::sActiveStreamingInstance { nullptr };

namespace
{
// A DELETE that got no reply may still be carried out by the service well after our time-out, and
// then removes the session the next start opened again under the same id. The road watches for
// that this long after such a DELETE.
constexpr int64_t kLateDeleteWatchMs = 30000;

// Keeps at most 1 MiB of the reply; past that the transfer fails (status 0) instead of growing.
size_t discardBody (char* data, size_t size, size_t count, void* userData)
{
    auto* reply = static_cast<std::string*> (userData);
    if (size * count > (size_t (1) << 20) - reply->size())
        return 0;
    reply->append (data, size * count);
    return size * count;
}

// The session DELETE at stop. Its status is logged and returned (0: no reply, the transfer failed or
// timed out); a handle libcurl can't make sends nothing. `giveUpUnsent` may end it while the request
// has not gone out yet (a name lookup or connection still under way), never after.
long httpDeleteSync (const std::string& url, long timeoutSeconds, const std::string& headerLine,
                     const std::function<bool()>& giveUpUnsent)
{
    CURL* curl = tv::curl::newHandle();
    if (curl == nullptr)
        return 0;

    std::string reply;
    curl_slist* headers = nullptr;
    if (! headerLine.empty())
        headers = curl_slist_append (headers, headerLine.c_str());

    curl_easy_setopt (curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt (curl, CURLOPT_CUSTOMREQUEST, "DELETE");
    curl_easy_setopt (curl, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt (curl, CURLOPT_CONNECTTIMEOUT, 2L);
    curl_easy_setopt (curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt (curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // The request carries the session token: never let a redirect hand it to another host.
    curl_easy_setopt (curl, CURLOPT_FOLLOWLOCATION, headerLine.empty() ? 1L : 0L);
    curl_easy_setopt (curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt (curl, CURLOPT_WRITEFUNCTION, discardBody);
    curl_easy_setopt (curl, CURLOPT_WRITEDATA, &reply);
    if (headers != nullptr)
        curl_easy_setopt (curl, CURLOPT_HTTPHEADER, headers);
    tv::applyCaBundle (curl);

    long status = 0;
    const auto result = tv::curl::perform (curl, giveUpUnsent, tv::curl::AbortScope::beforeSending);
    if (result == CURLE_OK)
        curl_easy_getinfo (curl, CURLINFO_RESPONSE_CODE, &status);
    else if (result == CURLE_ABORTED_BY_CALLBACK)
        sl_log_error ("stopStreaming: the session DELETE was given up: the service could not be reached before the plug-in closed");

    curl_slist_free_all (headers);
    curl_easy_cleanup (curl);
    sl_log_info ("httpDeleteSync " + juce::String (url) + " status=" + juce::String (status));
    return status;
}
} // namespace

//==============================================================================
TorvelveyAudioProcessor::TorvelveyAudioProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    // libcurl initialised once per process, and kept loaded from here on.
    tv::curl::prepare();

    sl_log_info ("=== Torvel VEY v1.0.21 | " + juce::SystemStats::getOperatingSystemName()
                 + " | " + juce::SystemStats::getDeviceDescription()
                 + " | rosetta=" + juce::String (isProcessTranslated())
                 + " | host=" + juce::String (juce::PluginHostType().getHostDescription())
                 + " | format=" + juce::String (juce::AudioProcessor::getWrapperTypeDescription (wrapperType))
                 + " ===");

    // The signaling client; its worker thread runs from here to the end.
    signalingClient = std::make_unique<SignalingClient> (tv::serviceBaseUrl());
    webrtcManager = std::make_unique<WebRTCManager> (*signalingClient);

    // The packet queue between the audio engine (producer) and the WebRTC manager (consumer). The
    // encoding thread wakes the broadcast thread after each packet it queues.
    packetQueue = std::make_unique<LockFreeQueue<AudioPacket*>>();
    audioEngine->packetQueue = packetQueue.get();
    webrtcManager->packetQueue = packetQueue.get();
    webrtcManager->packetPool = &audioEngine->getPacketPool();
    audioEngine->onPacketQueued = [manager = webrtcManager.get()] { manager->notifyPacketQueued(); };

    signalingClient->getPollIntervalMs = [this] { return handlePollInterval(); };
    webrtcManager->isPaused = [this] { return inStandby.load(); };
    audioEngine->onStandbyChanged = [this] (bool standby) { handleStandbyChanged (standby); };
    webrtcManager->onListenerConnected = [this] (const std::string& id) { handleListenerConnected (id); };
    signalingClient->onSessionCreated = [this] (const juce::String& link) { handleSessionCreated (link); };
    signalingClient->onNewListener = [this] (const juce::String& id) { handleNewListener (id); };
    signalingClient->onListenerAnswer = [this] (const juce::String& id, const juce::String& sdp, const juce::StringArray& candidates)
    { handleListenerAnswer (id, sdp, candidates); };
    signalingClient->onSignalingError = [this] (const juce::String& code) { handleSignalingError (code); };
    webrtcManager->onStateChanged = [this] (WebRTCState state) { handleStateChanged (state); };

    loadOrCreateStudioId();

    startUpdateCheck();
}

TorvelveyAudioProcessor::~TorvelveyAudioProcessor()
{
    shuttingDown = true;
    aliveToken->store (false);
    autoCloseAliveToken->store (false);

    if (versionCheckThread.joinable())
        versionCheckThread.join();

    // Joins the session thread (what it still has queued goes out first: a token request in flight, a
    // DELETE of an earlier stop), then deletes the session on this thread. A DELETE that has not
    // reached the service by the deadline (its name lookup hangs, say) is given up, so the host's
    // unload stays short whatever the network does.
    unsentDeleteDeadlineMs.store (tvy::steadyClockMs() + tv::unsentDeleteGraceMs());
    stopStreaming (2, false);

    releaseClaim();

    // A host may destroy us without releaseResources: stop the encoding thread before anything it
    // can reach goes away.
    if (audioEngine != nullptr && audioEngine->isRunning())
        audioEngine->releaseResources();

    // The queue owns the packets still in it; nothing produces or consumes any more.
    if (packetQueue != nullptr)
    {
        AudioPacket* leftover = nullptr;
        while (packetQueue->pop (leftover))
            delete leftover;
    }
}

//==============================================================================
const juce::String TorvelveyAudioProcessor::getName() const { return "Torvel Vey"; }
double TorvelveyAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool TorvelveyAudioProcessor::acceptsMidi() const { return false; }
bool TorvelveyAudioProcessor::producesMidi() const { return false; }
bool TorvelveyAudioProcessor::isMidiEffect() const { return false; }
juce::AudioProcessorEditor* TorvelveyAudioProcessor::createEditor() { return new TorvelveyAudioProcessorEditor (*this); }
bool TorvelveyAudioProcessor::hasEditor() const { return true; }
int TorvelveyAudioProcessor::getNumPrograms() { return 1; }
int TorvelveyAudioProcessor::getCurrentProgram() { return 0; }
void TorvelveyAudioProcessor::setCurrentProgram (int) {}
const juce::String TorvelveyAudioProcessor::getProgramName (int) { return {}; }
void TorvelveyAudioProcessor::changeProgramName (int, const juce::String&) {}

bool TorvelveyAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.getMainInputChannelSet() == juce::AudioChannelSet::stereo()
        && layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
}

//==============================================================================
juce::String TorvelveyAudioProcessor::getWorkerBaseUrl() const
{
    return tv::serviceBaseUrl();
}

int TorvelveyAudioProcessor::isProcessTranslated() const
{
    return tvy::platform::processTranslated();
}

void TorvelveyAudioProcessor::clearRecoverableStreamingError()
{
    if (lastStreamingError.isEmpty())
        return;
    lastStreamingError.clear();
    auto expected = WebRTCState::Error;
    connectionState.compare_exchange_strong (expected, WebRTCState::WaitingForListeners);
    notifyState (connectionState.load());
}

void TorvelveyAudioProcessor::addStreamingListener (Listener* listener)
{
    if (listener != nullptr)
        streamingListeners.add (listener); // ListenerList ignores one already registered
}

void TorvelveyAudioProcessor::removeStreamingListener (Listener* listener)
{
    streamingListeners.remove (listener);
}

void TorvelveyAudioProcessor::notifyState (WebRTCState state)
{
    streamingListeners.call ([state] (Listener& l) { l.streamingStateChanged (state); });
}

void TorvelveyAudioProcessor::notifyListenUrl (const juce::String& url)
{
    streamingListeners.call ([&url] (Listener& l) { l.listenUrlChanged (url); });
}

//==============================================================================
void TorvelveyAudioProcessor::releaseClaim()
{
    auto* self = this;
    sActiveStreamingInstance.compare_exchange_strong (self, nullptr);
}

void TorvelveyAudioProcessor::startStreaming()
{
    sl_log_file_only ("startStreaming() called");
    pendingAutoStart = false;

    if (updateRequired)
    {
        lastStreamingError = "Update required to keep streaming.";
        connectionState = WebRTCState::Error;
        notifyState (WebRTCState::Error);
        return;
    }

    // A session of ours still open, or still being opened: stop it first. The new session reuses its
    // id at the service, so that stop must not delete it there.
    if ((signalingClient != nullptr && signalingClient->getSessionId().isNotEmpty()) || (sessionOnRoad && sessionWanted.load()))
    {
        keepSessionAtService = true;
        stopStreaming (3, true);
        keepSessionAtService = false;
    }

    TorvelveyAudioProcessor* expected = nullptr;
    if (! sActiveStreamingInstance.compare_exchange_strong (expected, this) && expected != this)
    {
        lastStreamingError = "Another instance is streaming.";
        connectionState = WebRTCState::Error;
        notifyState (WebRTCState::Error);
        sl_log_info (juce::String::fromUTF8 ("startStreaming(): blocked — another instance is active"));
        return;
    }

    juce::String holderHost;
    if (! acquireStreamingLock (holderHost))
    {
        lastStreamingError = holderHost.isNotEmpty() ? "Already streaming from " + holderHost + "."
                                                     : juce::String ("Already streaming from another DAW.");
        connectionState = WebRTCState::Error;
        notifyState (WebRTCState::Error);
        releaseClaim();
        return;
    }

    lastStreamingError.clear();
    inStandby = false;
    standbySinceMs = 0;
    autoCloseTriggered = false;

    if (studioId.isEmpty())
        loadOrCreateStudioId();

    sessionGeneration->fetch_add (1);
    streamingStartedMs = tvy::steadyClockMs();

    if (webrtcManager != nullptr)
        webrtcManager->active = true;
    sessionWanted = true;

    connectionState = WebRTCState::WaitingForListeners;
    notifyState (WebRTCState::WaitingForListeners);

    if (signalingClient == nullptr)
        return;

    // The token request and the key go to the session thread, behind any DELETE of an earlier stop
    // that is still under way (it would remove this session at the service once the token request
    // has opened it again). The session is named on the message thread once both are there.
    const auto generation = sessionGeneration->load();
    if (sessionRoad.post ([this, generation, id = studioId, client = signalingClient.get()]
                          { openSessionOnRoad (generation, id, client); }))
    {
        sessionOnRoad = true;
        return;
    }

    // No thread to run the session on: this start fails.
    lastStreamingError = "Could not start the session.";
    stopStreaming (3, true);
    connectionState = WebRTCState::Error;
    notifyState (WebRTCState::Error);
}

void TorvelveyAudioProcessor::stopStreaming (long httpTimeoutSeconds, bool async)
{
    releaseClaim();
    releaseStreamingLock();

    pendingAutoStart = false;
    inStandby = false;
    streamingStartedMs = 0;
    standbySinceMs = 0;
    autoCloseTriggered = false;
    sessionWanted = false;

    if (webrtcManager != nullptr)
    {
        webrtcManager->active = false;
        webrtcManager->disconnect(); // also stops the listener poll
    }

    // A job still running on the signaling worker reports to an epoch that has moved on; nothing
    // here waits for it.
    if (signalingClient != nullptr)
        signalingClient->reset();

    // The DELETE goes after whatever the road still has to do for the session it stops (its token
    // request included), so it removes what that opened. A start that finds its own session open
    // reuses the id at the service and sends none.
    const auto seen = sessionGeneration->load();
    if (! async)
    {
        sessionRoad.drain();
        tearDownOnRoad (seen, httpTimeoutSeconds, signalingClient.get());
        sessionOnRoad = false;
    }
    else if (sessionOnRoad && ! keepSessionAtService)
    {
        if (! sessionRoad.post ([this, seen, httpTimeoutSeconds, client = signalingClient.get()]
                                { tearDownOnRoad (seen, httpTimeoutSeconds, client); }))
            sl_log_error ("stopStreaming: the session DELETE was not sent");
        sessionOnRoad = false;
    }

    connectionState = WebRTCState::Disconnected;
    notifyState (WebRTCState::Disconnected);
    listenUrl.clear();
    notifyListenUrl (listenUrl);
}

// The teardown job: on the session thread, or on the destroying thread once that thread has ended.
void TorvelveyAudioProcessor::tearDownOnRoad (uint64_t seenGeneration, long httpTimeoutSeconds, SignalingClient* client)
{
    if (sessionGeneration->load() != seenGeneration)
    {
        sl_log_info (juce::String::fromUTF8 ("stopStreaming: teardown obsoleto (ya arrancó otra sesión) — se salta "
                                             "el DELETE de sesión"));
        return;
    }

    const auto sessionId = road.openedId;
    road.openedId.clear();
    if (! tv::isUsablePathSegment (sessionId)) // empty, or dots alone: nothing we may send
        return;

    const auto controlHeader = client != nullptr ? client->getSessionControlHeader() : juce::String();
    const auto status = httpDeleteSync ((tv::serviceBaseUrl() + "/session/" + tv::escapePathSegment (sessionId)).toStdString(),
                                        httpTimeoutSeconds, controlHeader.toStdString(),
                                        [this] { return tvy::steadyClockMs() >= unsentDeleteDeadlineMs.load(); });
    if (status == 0)
        road.lateDeleteUntilMs = tvy::steadyClockMs() + kLateDeleteWatchMs;
}

void TorvelveyAudioProcessor::resetStudioId()
{
    stopStreaming (3, true);
    studioId = juce::Uuid().toDashedString();
    persistStudioId();
    lastStreamingError.clear();
    connectionState = WebRTCState::Disconnected;
    notifyState (WebRTCState::Disconnected);
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TorvelveyAudioProcessor();
}
