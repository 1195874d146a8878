// Stage 2 of adding a listener (its peer connection with a send-only Opus track), the connection's
// handlers, and the gathering watchdog that uploads the offer once, with the candidates gathered.

#include "webrtc/TurnList.h"
#include "webrtc/WebRTCManager.h"

#include "core/Log.h"
#include "core/ServiceConfig.h"
#include "core/SteadyClock.h"
#include "webrtc/WebRTCText.h"
#include "core/ThreadStart.h"

#include <juce_events/juce_events.h>

#include <random>

using tv::webrtc::idForLog;
using tv::webrtc::utf8;

namespace
{
// The one SSRC of each connection: the offer's SSRC line and the RTP packetization config below
// both use it, so the packets carry the SSRC the offer announced.
constexpr uint32_t kAudioSsrc = 1;
// The same payload type goes to the codec in the offer and to the packetization config; if the two
// differed, the far end could not match the packets to Opus.
constexpr int kOpusPayloadType = 111;
const std::string kAudioCname = "TorvelVey";
const std::string kAudioMsid = "stream1";
// Attached to the Opus codec of the offer; it asks for stereo, as rewriteOpusChannels does for the
// rtpmap.
const std::string kOpusFmtp =
    "stereo=1;sprop-stereo=1;minptime=20;maxaveragebitrate=96000;useinbandfec=1;cbr=0;maxplaybackrate=48000";

// Log text for a state; the switch has no default, so "Unknown" covers any value outside the
// listed enumerators.
const char* stateName (rtc::PeerConnection::State state)
{
    switch (state)
    {
        case rtc::PeerConnection::State::New: return "New";
        case rtc::PeerConnection::State::Connecting: return "Connecting";
        case rtc::PeerConnection::State::Connected: return "Connected";
        case rtc::PeerConnection::State::Disconnected: return "Disconnected";
        case rtc::PeerConnection::State::Failed: return "Failed";
        case rtc::PeerConnection::State::Closed: return "Closed";
    }
    return "Unknown";
}

// Queues the offer and notes when, so that a later announcement can tell a lost offer from one the
// poll had not seen yet.
void queueOffer (WebRTCManager& manager, ListenerOfferState& offer, uint64_t generation, const juce::String& session,
                 const std::string& listenerId, const std::string& text, const juce::StringArray& candidates)
{
    // queuedAtMs is stamped only when uploadOffer reports success; awaitAnswer re-reads it to
    // start the answer deadline, and it stays 0 if no upload was queued.
    if (manager.uploadOffer (generation, session, listenerId, text, candidates))
        offer.queuedAtMs.store (tvy::steadyClockMs());
}

// A random starting RTP timestamp over the whole 32-bit range, drawn for each connection.
uint32_t drawInitialTimestamp()
{
    // The token names the source to read; how std::random_device uses it is
    // implementation-defined.
    std::random_device device ("/dev/urandom");
    // The engine is seeded from one device draw and used for a single value.
    std::mt19937 engine (device());
    return std::uniform_int_distribution<uint32_t> (0, 4294967295u) (engine);
}

// Every "opus/48000/1" becomes "opus/48000/2": the offer always announces two channels.
std::string rewriteOpusChannels (std::string sdp)
{
    static const std::string from = "opus/48000/1", to = "opus/48000/2";
    // The next search starts past the written text, and "opus/48000/2" never contains the pattern,
    // so the loop ends; "a=rtpmap:111 opus/48000/1" becomes "a=rtpmap:111 opus/48000/2".
    for (auto at = sdp.find (from); at != std::string::npos; at = sdp.find (from, at + to.size()))
        sdp.replace (at, from.size(), to);
    return sdp;
}

// Copied into the watchdog thread's lambda. The record is weak, so the thread never keeps a
// connection alive, and alive and generation are checked before acting on the message thread.
struct WatchdogArgs
{
    WebRTCManager* manager;
    std::string listenerId;
    std::shared_ptr<ListenerOfferState> offer;
    std::weak_ptr<ListenerConnection> record;
    uint64_t generation;
    juce::String session;
    WebRTCManager::WatchdogTimes times;
    std::shared_ptr<std::atomic<bool>> alive;
};

// Waits up to `duration` on the record's stop signal; false when the watchdog is to end (stopped,
// or the record is gone).
bool watchdogWait (const std::weak_ptr<ListenerConnection>& weak, std::chrono::milliseconds duration)
{
    // Locked again on each wait: once nobody else holds the record, the watchdog ends.
    auto record = weak.lock();
    if (record == nullptr)
        return false;
    std::unique_lock<std::mutex> lock (record->watchdogMutex);
    // With the predicate, a stop set before the wait returns at once, and a spurious wake-up waits
    // again.
    record->watchdogCv.wait_for (lock, duration, [&record] { return record->watchdogStop.load(); });
    // The flag, not wait_for's result, tells a stop from a time-out.
    return ! record->watchdogStop.load();
}

// The offer's part of the watchdog: uploads it once gathering has had its time, unless the
// gathering handler did. False when the watchdog was stopped.
bool decideOffer (const WatchdogArgs& a)
{
    const auto id = idForLog (a.listenerId);
    auto& offer = *a.offer;

    if (! watchdogWait (a.record, a.times.first))
        return false;

    auto elapsed = a.times.first;
    // With no relay yet and no upload, extra time is given in steps until times.deadline, ending
    // early on a relay or an upload. With first 2000 ms, step 1000 ms and deadline 5000 ms, at
    // most three steps run and elapsed ends at 5000; a step that does not divide the gap
    // overshoots, e.g. step 2000 gives 6000.
    if (! offer.hasRelay.load() && ! offer.offerUploaded.load())
    {
        sl_log_info ("WebRTC: " + id + juce::String::fromUTF8 (" sin relay a los ")
                     + juce::String ((int) (a.times.first.count() / 1000))
                     + juce::String::fromUTF8 (" s \xe2\x80\x94 se le da gracia hasta ")
                     + juce::String ((int) (a.times.deadline.count() / 1000))
                     + " s antes de mandar la oferta");
        while (elapsed < a.times.deadline)
        {
            if (! watchdogWait (a.record, a.times.step))
                return false;
            elapsed += a.times.step;
            if (offer.offerUploaded.load() || offer.hasRelay.load())
                break;
        }
    }
    // Truncated to whole seconds, for the log line only.
    const auto seconds = (int) (elapsed.count() / 1000);

    // The gathering handler already queued the offer; only the answer wait remains.
    if (offer.offerUploaded.load())
        return true;

    const auto text = offer.offerText();
    const auto candidates = offer.candidates();
    const bool relay = offer.hasRelay.load();
    sl_log_info (juce::String::fromUTF8 ("WebRTC: plazo de recolecci\xc3\xb3n agotado para ") + id + " tras "
                 + juce::String (seconds) + " s" + juce::String::fromUTF8 (" (sdp vac\xc3\xado=")
                 + juce::String (text.empty() ? 1 : 0) + ", candidatos=" + juce::String (candidates.size())
                 + ", relay=" + juce::String (relay ? 1 : 0) + ")");
    if (! relay && ! text.empty())
        sl_log_error ("WebRTC: " + id
                      + juce::String::fromUTF8 (" se queda SIN relay: este oyente no entrar\xc3\xa1 desde detr\xc3\xa1s de un NAT sim\xc3\xa9trico"));

    // Claimed even when the text is empty: of this exchange and the gathering handler's, only the
    // first to get false may upload, so a description that arrives after this point is uploaded by
    // neither.
    const bool claimedBefore = offer.offerUploaded.exchange (true);
    if (text.empty())
    {
        sl_log_error ("WebRTC: timeout-path skipping upload for " + id
                      + juce::String::fromUTF8 (" \xe2\x80\x94 onLocalDescription never fired"));
        // Returning true still runs the answer wait; with queuedAtMs at 0 it times out from its
        // own start and the connection is dropped.
        return true;
    }
    if (claimedBefore)
        return true;
    sl_log_info ("WebRTC: timeout-path uploading offer for listener " + id);
    queueOffer (*a.manager, offer, a.generation, a.session, a.listenerId, text, candidates);
    return true;
}

// The answer's part: a listener that has not answered `answerWait` after its last offer went out
// (it left, or its page never got the offer) has its connection closed, so the record neither
// holds a connection until the session ends nor keeps the listener from a fresh offer.
void awaitAnswer (const WatchdogArgs& a)
{
    // Taken after the offer part, so the wait never ends sooner than answerWait from this point.
    const auto started = tvy::steadyClockMs();
    for (;;)
    {
        auto record = a.record.lock();
        if (record == nullptr)
            return;
        const auto queuedAt = a.offer->queuedAtMs.load();
        // Counted from the later of the queueing and the wait's start: with answerWait 30000,
        // queued at 10000 and started at 12000, the deadline is 42000. Re-read on each pass, so a
        // later queueing moves it out.
        const auto deadline = (queuedAt != 0 ? std::max (queuedAt, started) : started) + a.times.answerWait.count();
        const auto now = tvy::steadyClockMs();
        if (now >= deadline)
            break;
        // Taken before the predicate is checked; onListenerAnswer passes through this mutex before
        // notifying, so an answer claimed before the notify is seen.
        std::unique_lock<std::mutex> lock (record->watchdogMutex);
        record->watchdogCv.wait_for (lock, std::chrono::milliseconds (deadline - now),
                                     [&record] { return record->watchdogStop.load() || record->answerApplied.load(); });
        // A stop means the connection is being removed, an answer means it stays: either way the
        // watchdog has nothing left to do. A time-out loops and recomputes the deadline.
        if (record->watchdogStop.load() || record->answerApplied.load())
            return;
    }

    sl_log_info ("WebRTC: listener " + idForLog (a.listenerId) + " gave no answer in "
                 + juce::String ((int) (a.times.answerWait.count() / 1000)) + " s");
    // The drop runs on the message thread: dropUnanswered joins this watchdog through
    // stopAndJoinWatchdog, which the watchdog thread cannot do to itself. A manager that is gone
    // or a session that has ended skips it.
    juce::MessageManager::callAsync ([manager = a.manager, alive = a.alive, generation = a.generation, weak = a.record]
                                     {
                                         if (! alive->load() || ! manager->isCurrent (generation))
                                             return;
                                         if (auto record = weak.lock())
                                             manager->dropUnanswered (record);
                                     });
}

// The answer wait runs only when the offer part was not stopped.
void runWatchdog (const WatchdogArgs& a)
{
    if (decideOffer (a))
        awaitAnswer (a);
}
} // namespace

// Takes the generation and session id at the time of the call.
void WebRTCManager::addListenerStage2 (const std::string& listenerId, const std::string& turnJson)
{
    addListenerStage2 (listenerId, turnJson, currentGeneration(), sessionId);
}

void WebRTCManager::addListenerStage2 (const std::string& listenerId, const std::string& turnJson, uint64_t generation,
                                       const juce::String& sessionIdCopy)
{
    const auto id = idForLog (listenerId);
    // A stage 2 from a session that has ended does nothing.
    if (! isCurrent (generation))
    {
        sl_log_info ("WebRTC: stage 2 for " + id + " dropped: its session has ended");
        return;
    }

    // Erased before any of the early returns below, so none of them leaves the listener marked as
    // being added.
    addingListeners.erase (listenerId);

    sl_log_info ("WebRTC: addListener stage 2 starting for " + id);
    {
        std::lock_guard<std::mutex> lock (listenersMutex);
        // A listener already in the map keeps its connection.
        if (listeners.count (listenerId) != 0)
        {
            sl_log_info ("WebRTC: listener " + id + " already exists in stage 2, skipping");
            return;
        }
    }
    if (! admitListener (listenerId))
        return;

    ensureDtlsCert();
    sl_log_info ("WebRTC: DTLS cert ready for " + id);

    // A TURN/TLS relay is verified against the same trust as the service: the system store, or the
    // CA bundle set through the test seam.
    rtc::SetTlsCaFile (tv::caBundlePath());
    rtc::Configuration configuration;
    // Per TurnList.h, an empty or unusable TURN list yields the STUN fallback alone.
    configuration.iceServers = tv::webrtc::buildIceServers (turnJson).servers;
    // The PEM files are set only when both the certificate and the key are present.
    if (! dtlsCertPem.empty() && ! dtlsKeyPem.empty())
    {
        configuration.certificatePemFile = dtlsCertPem;
        configuration.keyPemFile = dtlsKeyPem;
    }

    sl_log_info ("WebRTC: creating PeerConnection for " + id);
    std::shared_ptr<rtc::PeerConnection> pc;
    try
    {
        // A failing constructor leaves nothing to clean up: no handler or map entry exists yet.
        pc = std::make_shared<rtc::PeerConnection> (configuration);
    }
    catch (const std::exception& e)
    {
        sl_log_error ("WebRTC: PeerConnection ctor threw: " + juce::String (e.what()));
        return;
    }

    auto offer = std::make_shared<ListenerOfferState>();
    auto record = std::make_shared<ListenerConnection>();
    // The handlers capture this weak pointer rather than the record, because the record owns pc
    // and pc owns the handlers; a strong capture would keep both alive.
    std::weak_ptr<ListenerConnection> weak = record;

    // Nothing half-built enters the map: a failure up to the handlers closes the connection here.
    try
    {
        rtc::Description::Audio media ("audio", rtc::Description::Direction::SendOnly);
        media.addOpusCodec (kOpusPayloadType, kOpusFmtp);
        media.addSSRC (kAudioSsrc, kAudioCname, kAudioMsid, std::string ("audio1"));
        // Added before the offer is made, so the offer carries this send-only audio section.
        auto track = pc->addTrack (media);

        const uint32_t initial = drawInitialTimestamp();
        auto rtpConfig = std::make_shared<rtc::RtpPacketizationConfig> (kAudioSsrc, kAudioCname,
                                                                         static_cast<uint8_t> (kOpusPayloadType), 48000);
        // Both start at the same value; the broadcast thread advances only timestamp, by 960 per
        // frame.
        rtpConfig->timestamp = initial;
        rtpConfig->startTimestamp = initial;
        auto packetizer = std::make_shared<rtc::AudioRtpPacketizer<48000>> (rtpConfig);
        // The sender reporter shares the packetizer's config, so its reports follow the same
        // timestamps.
        packetizer->addToChain (std::make_shared<rtc::RtcpSrReporter> (rtpConfig));
        track->setMediaHandler (packetizer);

        record->id = listenerId;
        record->pc = pc;
        record->track = track;
        record->rtpConfig = rtpConfig;
        record->offer = offer;

        pc->onLocalDescription ([offer, id] (rtc::Description description)
                                {
                                    const std::string sdp = description;
                                    sl_log_info ("WebRTC: onLocalDescription fired for " + id + " (sdp "
                                                 + juce::String ((int) sdp.size()) + " bytes)");
                                    // Stored under the offer's mutex, where offerText reads it.
                                    auto rewritten = rewriteOpusChannels (sdp);
                                    std::lock_guard<std::mutex> lock (offer->mutex);
                                    offer->pendingOfferSdp = std::move (rewritten);
                                });
        pc->onLocalCandidate ([offer, id] (rtc::Candidate candidate)
                              {
                                  const auto line = utf8 (candidate.candidate());
                                  {
                                      std::lock_guard<std::mutex> lock (offer->mutex);
                                      offer->localCandidates.add (line);
                                  }
                                  // The exchange logs the first relay candidate only, however many
                                  // arrive.
                                  if (line.contains (" typ relay") && ! offer->hasRelay.exchange (true))
                                      sl_log_info ("WebRTC: relay candidate obtenido para " + id);
                              });
        // Runs on the library's thread with the weak record; the generation lets
        // handleConnectionState and its queued removal ignore a past session.
        pc->onStateChange ([this, listenerId, weak, generation] (rtc::PeerConnection::State s)
                           { handleConnectionState (weak, listenerId, s, generation); });
        pc->onGatheringStateChange (
            [this, listenerId, id, offer, generation, session = sessionIdCopy] (rtc::PeerConnection::GatheringState gs)
            {
                try
                {
                    sl_log_info ("WebRTC: onGatheringStateChange for " + id + " state=" + juce::String ((int) gs));
                    if (gs != rtc::PeerConnection::GatheringState::Complete)
                        return;
                    const auto text = offer->offerText();
                    // Claimed before the text is checked, as in decideOffer: an empty text here
                    // also stops the watchdog from uploading.
                    const bool claimedBefore = offer->offerUploaded.exchange (true);
                    if (! claimedBefore && ! text.empty())
                    {
                        const auto candidates = offer->candidates();
                        sl_log_info ("WebRTC: gathering complete for listener " + id + ", uploading offer ("
                                     + juce::String (candidates.size()) + " candidates, relay="
                                     + juce::String (offer->hasRelay.load() ? 1 : 0) + ")");
                        queueOffer (*this, *offer, generation, session, listenerId, text, candidates);
                    }
                    else if (text.empty())
                    {
                        sl_log_error ("WebRTC: gathering complete for " + id
                                      + juce::String::fromUTF8 (" but pendingOfferSdp is empty \xe2\x80\x94 onLocalDescription never fired"));
                    }
                }
                catch (const std::exception& e)
                {
                    sl_log_error ("WebRTC: gathering handler threw for " + id + ": " + juce::String (e.what()));
                }
            });
    }
    catch (const std::exception& e)
    {
        sl_log_error ("WebRTC: connection set-up failed for " + id + ": " + juce::String (e.what()));
        // The record is not yet in the map, so closing pc is the only cleanup.
        closeQuietly (pc);
        return;
    }

    {
        std::lock_guard<std::mutex> lock (listenersMutex);
        // Put in the map before setLocalDescription, so the connection is listed by the time its
        // events begin.
        listeners[listenerId] = record;
    }

    sl_log_info ("WebRTC: calling setLocalDescription(Offer) for " + id);
    try
    {
        pc->setLocalDescription (rtc::Description::Type::Offer);
        sl_log_info ("WebRTC: setLocalDescription returned for " + id);
    }
    catch (const std::exception& e)
    {
        sl_log_error ("WebRTC: setLocalDescription threw: " + juce::String (e.what()));
        {
            std::lock_guard<std::mutex> lock (listenersMutex);
            // Taken out and retired before the close, in the same order as finishRemoval; no
            // watchdog exists yet to stop.
            listeners.erase (listenerId);
        }
        retireConnection (*record);
        closeQuietly (pc);
        return;
    }

    const auto gathering = pc->gatheringState();
    sl_log_info ("WebRTC: gathering state after setLocalDescription = " + juce::String ((int) gathering));
    // Gathering is started here only if setLocalDescription left it at New; a failure is only
    // logged, and the watchdog's deadline still handles the offer.
    if (gathering == rtc::PeerConnection::GatheringState::New)
    {
        try
        {
            pc->gatherLocalCandidates();
            sl_log_info ("WebRTC: gatherLocalCandidates returned for " + id);
        }
        catch (const std::exception& e)
        {
            sl_log_error ("WebRTC: gatherLocalCandidates threw: " + juce::String (e.what()));
        }
    }

    // Stored on the record, so stopAndJoinWatchdog can stop and join it when the connection is
    // removed.
    const auto failure = tv::startThread (
        record->gatheringWatchdog, "TorvelVeyWatch",
        [args = WatchdogArgs { this, listenerId, offer, weak, generation, sessionIdCopy, watchdogTimes, aliveToken }]
        {
            try
            {
                runWatchdog (args);
            }
            catch (const std::exception& e)
            {
                sl_log_error ("WebRTC: gathering watchdog threw: " + juce::String (e.what()));
            }
        });
    if (failure.empty())
        return;

    // The watchdog is also what closes a connection its listener never answers: without it the
    // connection would hold one of the places for good. The listener is not added now: with no offer
    // at the service the poll announces it again, and an answer to an offer already queued finds no
    // connection and gets the listener a fresh one.
    sl_log_error ("WebRTC: gathering watchdog not started for " + id + ": " + juce::String (failure));
    // Keeps the gathering handler from queueing an offer for a connection that is being closed.
    offer->offerUploaded.store (true); // no upload from here on
    {
        std::lock_guard<std::mutex> lock (listenersMutex);
        const auto found = listeners.find (listenerId);
        // Erased only when the map still holds this very record.
        if (found != listeners.end() && found->second == record)
            listeners.erase (found);
    }
    retireConnection (*record);
    closeQuietly (pc);
}

void WebRTCManager::handleConnectionState (const std::weak_ptr<ListenerConnection>& weak, const std::string& listenerId,
                                           rtc::PeerConnection::State s, uint64_t generation)
{
    // Events for a record already released are ignored.
    auto record = weak.lock();
    if (record == nullptr)
        return;

    const auto id = idForLog (listenerId);
    try
    {
        sl_log_info ("WebRTC: listener " + id + " state=" + stateName (s));
        switch (s)
        {
            case rtc::PeerConnection::State::Connected:
                // A connection already counted, or one that has left the map, changes nothing.
                if (! countConnected (*record))
                    return;
                sl_log_info ("WebRTC: listener " + id + " connected, starting send loop if needed");
                // Called only for a connection counted for the first time, per countConnected.
                if (onListenerConnected)
                    onListenerConnected (listenerId);
                updateState (generation);
                // Returns at once when the loop already runs or the session has closed it.
                startSendLoop();
                break;

            case rtc::PeerConnection::State::Failed:
            case rtc::PeerConnection::State::Closed:
                // Uncounted at once on the library's thread; the removal goes to the message
                // thread, where removeConnection ignores it if the listener holds a newer
                // connection by then.
                uncountConnected (*record);
                sl_log_info ("WebRTC: listener " + id + " scheduling remove (state=" + stateName (s) + ")");
                juce::MessageManager::callAsync ([this, alive = aliveToken, weak, generation]
                                                 {
                                                     if (! alive->load() || ! isCurrent (generation))
                                                         return;
                                                     if (auto connection = weak.lock())
                                                         removeConnection (connection);
                                                 });
                break;

            case rtc::PeerConnection::State::Disconnected:
                // Only uncounted: the record stays in the map, and a later Connected may count it
                // again.
                uncountConnected (*record);
                updateState (generation);
                break;

            default:
                break;
        }
    }
    catch (const std::exception& e)
    {
        sl_log_error ("WebRTC: connection-state handler threw for " + id + ": " + juce::String (e.what()));
    }
}
