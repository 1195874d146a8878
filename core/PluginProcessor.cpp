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
// Keeps at most 1 MiB of the reply; past that the transfer fails (status 0) instead of growing.
size_t discardBody (char* data, size_t size, size_t count, void* userData)
{
    auto* reply = static_cast<std::string*> (userData);
    if (size * count > (size_t (1) << 20) - reply->size())
        return 0;
    reply->append (data, size * count);
    return size * count;
}

struct DeleteOutcome
{
    long status = 0;   // 0: no reply (the transfer failed, timed out or was given up)
    bool sent = false; // the request went out: the service may carry it out, reply or not
};

// The session DELETE at stop. Its status is logged; a handle libcurl can't make sends nothing.
// `giveUp` is asked while the transfer runs, with whether the request has gone out yet; true ends it.
DeleteOutcome httpDeleteSync (const std::string& url, long timeoutSeconds, const std::string& headerLine,
                              const std::function<bool (bool sent)>& giveUp)
{
    DeleteOutcome outcome;
    CURL* curl = tv::curl::newHandle();
    if (curl == nullptr)
        return outcome;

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

    const auto result = tv::curl::perform (curl, [&] { return giveUp && giveUp (tv::curl::requestSent (curl)); });
    outcome.sent = tv::curl::requestSent (curl);
    if (result == CURLE_OK)
        curl_easy_getinfo (curl, CURLINFO_RESPONSE_CODE, &outcome.status);
    else if (result == CURLE_ABORTED_BY_CALLBACK && ! outcome.sent)
        sl_log_error ("stopStreaming: the session DELETE was given up: the service could not be reached before the plug-in closed");
    else if (result == CURLE_ABORTED_BY_CALLBACK)
        sl_log_error ("stopStreaming: the session DELETE was given up: the service did not answer before the plug-in closed");

    curl_slist_free_all (headers);
    curl_easy_cleanup (curl);
    sl_log_info ("httpDeleteSync " + juce::String (url) + " status=" + juce::String (outcome.status));
    return outcome;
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
    audioEngine->isQueueConsumed = [manager = webrtcManager.get()] { return manager->isSendLoopRunning(); };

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

    // Drains the session thread (what it still has queued runs first: a DELETE of an earlier stop; a
    // token request in flight is given up at once), then deletes what the road opened on this thread.
    // A DELETE that has not reached the service by the first deadline (its name lookup hangs, say),
    // or has had no reply by the second, is given up with a log line, so the host's unload stays
    // short whatever the network or the service does.
    const auto now = tvy::steadyClockMs();
    unsentDeleteDeadlineMs.store (now + tv::unsentDeleteGraceMs());
    unansweredDeleteDeadlineMs.store (now + tv::unloadDeleteGraceMs());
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

    // A session of ours still open, or still being opened: stop it first. Its teardown runs on the
    // road before the new start's work and keeps the session at the service when the new start
    // reuses its id; one under another id (a restored project's, say) is deleted.
    const bool restarting = (signalingClient != nullptr && signalingClient->getSessionId().isNotEmpty())
                         || (sessionOnRoad && sessionWanted.load());
    if (restarting)
    {
        keepOnRoadId = studioId;
        stopStreaming (3, true);
        keepOnRoadId.clear();
    }

    TorvelveyAudioProcessor* expected = nullptr;
    if (! sActiveStreamingInstance.compare_exchange_strong (expected, this) && expected != this)
    {
        lastStreamingError = "Another instance is streaming.";
        connectionState = WebRTCState::Error;
        notifyState (WebRTCState::Error);
        sl_log_info (juce::String::fromUTF8 ("startStreaming(): blocked — another instance is active"));
        if (restarting)
            postTeardown (3); // the session kept for this start is not wanted after all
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
        if (restarting)
            postTeardown (3); // the session kept for this start is not wanted after all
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
    {
        std::lock_guard<std::mutex> lock (wantedMutex);
        wantedId = studioId;
    }
    sessionWanted = true;

    connectionState = WebRTCState::WaitingForListeners;
    notifyState (WebRTCState::WaitingForListeners);

    if (signalingClient == nullptr)
        return;

    // The token request and the key go to the session thread, behind any DELETE of an earlier stop
    // that is still under way (it would remove this session at the service once the token request
    // has opened it again). The session is named on the message thread once both are there.
    const auto generation = sessionGeneration->load();
    sessionOnRoad = true;
    if (sessionRoad.post ([this, generation, id = studioId, client = signalingClient.get()]
                          { openSessionOnRoad (generation, id, client, 0); }))
        return;

    // No thread to run the session on: this start fails (its task stays queued and finds itself
    // unwanted once a thread runs it).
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
    {
        std::lock_guard<std::mutex> lock (wantedMutex);
        wantedId.clear();
    }
    // Retries and checks of the stopped session are moot; the road's thread need not stay for them.
    sessionRoad.dropDelayed();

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
    // request included), so it removes what that opened.
    if (! async)
    {
        sessionRoad.drain();
        tearDownOnRoad (httpTimeoutSeconds, {});
        sessionOnRoad = false;
    }
    else if (sessionOnRoad)
    {
        postTeardown (httpTimeoutSeconds, keepOnRoadId);
        sessionOnRoad = false;
    }

    connectionState = WebRTCState::Disconnected;
    notifyState (WebRTCState::Disconnected);
    listenUrl.clear();
    notifyListenUrl (listenUrl);
}

// Message thread. A teardown that no thread can run yet stays queued on the road; the road's thread
// is asked again every second until it runs (the destructor runs it at the latest).
void TorvelveyAudioProcessor::postTeardown (long httpTimeoutSeconds, const juce::String& keep)
{
    if (sessionRoad.post ([this, httpTimeoutSeconds, keep] { tearDownOnRoad (httpTimeoutSeconds, keep); }))
        return;
    sl_log_error ("stopStreaming: the session DELETE waits: the session thread could not start; trying again");
    retryRoadStart();
}

void TorvelveyAudioProcessor::retryRoadStart()
{
    if (roadRetryPending)
        return;
    roadRetryPending = true;
    juce::Timer::callAfterDelay (1000, [this, alive = aliveToken]
    {
        if (! alive->load())
            return;
        roadRetryPending = false;
        if (! sessionRoad.restart())
            retryRoadStart();
    });
}

// The teardown job: on the session thread, or on the destroying thread once that thread has ended.
// Deletes every session the road opened but the one a start reuses (it keeps its id at the
// service): the start still wanted, or the one that made this stop (`keep`, which then follows).
void TorvelveyAudioProcessor::tearDownOnRoad (long httpTimeoutSeconds, const juce::String& keep)
{
    const auto wanted = wantedSessionId();
    const auto opened = road.opened;
    for (const auto& id : opened)
    {
        if (id == keep || id == wanted)
        {
            sl_log_info (juce::String::fromUTF8 ("stopStreaming: teardown obsoleto (ya arrancó otra sesión) — se salta "
                                                 "el DELETE de sesión"));
            continue;
        }
        deleteSessionOnRoad (id, httpTimeoutSeconds);
    }
}

void TorvelveyAudioProcessor::deleteSessionOnRoad (const juce::String& id, long httpTimeoutSeconds)
{
    road.opened.erase (id);
    if (! tv::isUsablePathSegment (id)) // empty, or dots alone: nothing we may send
        return;

    const auto known = road.tokens.find (id);
    const auto header = known != road.tokens.end() ? known->second : juce::String();
    const auto outcome = httpDeleteSync ((tv::serviceBaseUrl() + "/session/" + tv::escapePathSegment (id)).toStdString(),
                                         httpTimeoutSeconds, header.toStdString(), [this] (bool sent)
                                         {
                                             const auto now = tvy::steadyClockMs();
                                             return now >= (sent ? unansweredDeleteDeadlineMs.load() : unsentDeleteDeadlineMs.load());
                                         });
    if (outcome.status >= 200 && outcome.status < 300)
    {
        // Gone at the service, and its token with it: no earlier DELETE can remove a later session.
        road.lateDeletes.erase (id);
        road.tokens.erase (id);
    }
    else if (outcome.status == 0 && outcome.sent)
    {
        // The service may still carry it out, and then removes the next session of this id while
        // that still has the same token.
        road.lateDeletes[id] = { header, tvy::steadyClockMs() };
        if (shuttingDown.load())
            sl_log_error ("stopStreaming: session " + sl_log_clean (id) + " may stay open at the service: its DELETE had no reply");
    }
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
