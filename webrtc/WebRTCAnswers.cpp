// A listener's answer with its remote candidates, applied once; and the removal of listener
// connections, one at a time or all at once, each kept for about a second before release.

#include "webrtc/WebRTCManager.h"

#include "core/Log.h"
#include "webrtc/WebRTCText.h"
#include "signaling/SignalingClient.h"

#include <juce_events/juce_events.h>

using tv::webrtc::idForLog;
using tv::webrtc::utf8;

void WebRTCManager::onListenerAnswer (const std::string& listenerId, const std::string& answerSdp,
                                      const juce::StringArray& candidates)
{
    const auto id = idForLog (listenerId);
    std::shared_ptr<ListenerConnection> connection;
    bool answeredBefore = false;
    {
        // The answer is claimed under the map's lock: the close of an unanswered connection looks
        // at the claim and takes the connection out of the map under the same lock, so either the
        // answer finds the connection gone or the close finds it answered.
        std::lock_guard<std::mutex> lock (listenersMutex);
        const auto found = listeners.find (listenerId);
        if (found != listeners.end())
        {
            connection = found->second;
            answeredBefore = connection->answerApplied.exchange (true);
        }
    }
    if (connection == nullptr)
    {
        sl_log_info ("WebRTC: onListenerAnswer for unknown listener " + id);
        // The service holds an offer and answer of a connection we no longer have (the stream was
        // restarted, or the connection was closed unanswered) and lists the listener as served, so
        // it would never be announced again: it gets a fresh offer.
        if (active.load() && sessionId.isNotEmpty())
        {
            sl_log_info ("WebRTC: offering " + id + " a new connection");
            addListener (listenerId);
        }
        return;
    }

    if (answeredBefore)
    {
        sl_log_info ("WebRTC: answer already processed for " + id);
        return;
    }
    {
        // Passing through the watchdog's mutex orders the claim before its next look, so a
        // watchdog waiting for the answer can't miss it.
        std::lock_guard<std::mutex> lock (connection->watchdogMutex);
    }
    connection->watchdogCv.notify_all();
    sl_log_info ("WebRTC: setting remote description for listener " + id);

    try
    {
        connection->pc->setRemoteDescription (
            rtc::Description (answerSdp, rtc::Description::Type::Answer, rtc::Description::Role::ActPass));
    }
    catch (const std::exception& e)
    {
        // A connection without a remote description never connects and never fails, and its
        // watchdog no longer waits for it: it goes as a failed one does, so it holds no place.
        sl_log_error ("WebRTC: onListenerAnswer error: " + juce::String (e.what()));
        removeConnection (connection);
        return;
    }

    try
    {
        int added = 0;
        for (const auto& entry : candidates)
        {
            if (entry.isEmpty())
                continue;
            std::string line = entry.toStdString();
            std::string mid = "audio";
            if (entry.startsWith ("{"))
            {
                juce::var parsed;
                if (juce::JSON::parse (entry, parsed).wasOk())
                {
                    const auto candidate = parsed.getProperty ("candidate", {}).toString();
                    const auto sdpMid = parsed.getProperty ("sdpMid", {}).toString();
                    if (candidate.isNotEmpty())
                        line = candidate.toStdString();
                    if (sdpMid.isNotEmpty())
                        mid = sdpMid.toStdString();
                }
            }
            connection->pc->addRemoteCandidate (rtc::Candidate (line, mid));
            ++added;
        }
        sl_log_info ("WebRTC: added " + juce::String (added) + " remote ICE candidates for listener " + id);
    }
    catch (const std::exception& e)
    {
        sl_log_error ("WebRTC: onListenerAnswer error: " + juce::String (e.what()));
    }
}

void WebRTCManager::stopAndJoinWatchdog (ListenerConnection& connection)
{
    if (! connection.gatheringWatchdog.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock (connection.watchdogMutex);
        connection.watchdogStop.store (true);
    }
    connection.watchdogCv.notify_all();
    connection.gatheringWatchdog.join();
}

void WebRTCManager::startReleaseTimer()
{
    juce::Timer::callAfterDelay (1000, [this, alive = aliveToken]
                                 {
                                     if (! alive->load())
                                         return;
                                     std::vector<std::shared_ptr<ListenerConnection>> released;
                                     {
                                         std::lock_guard<std::mutex> lock (closedConnectionsMutex);
                                         released.swap (closedConnections);
                                     }
                                 });
}

void WebRTCManager::removeListener (const std::string& listenerId)
{
    std::shared_ptr<ListenerConnection> connection;
    {
        std::lock_guard<std::mutex> lock (listenersMutex);
        const auto found = listeners.find (listenerId);
        if (found == listeners.end())
            return;
        connection = found->second;
        listeners.erase (found);
    }
    finishRemoval (connection);
}

void WebRTCManager::removeConnection (const std::shared_ptr<ListenerConnection>& connection)
{
    {
        // A report of a connection that has left may come after its listener got a newer one.
        std::lock_guard<std::mutex> lock (listenersMutex);
        const auto found = listeners.find (connection->id);
        if (found == listeners.end() || found->second != connection)
            return;
        listeners.erase (found);
    }
    finishRemoval (connection);
}

void WebRTCManager::finishRemoval (const std::shared_ptr<ListenerConnection>& connection)
{
    // Retired before anything else: a Connected that the library delivers while we close can no
    // longer count it, and a Failed or Closed can't uncount it a second time.
    retireConnection (*connection);

    stopAndJoinWatchdog (*connection);
    sl_log_info ("WebRTC: removeListener " + idForLog (connection->id));
    closeQuietly (connection->pc);

    if (sessionId.isNotEmpty())
        signaling.deleteListener (sessionId, utf8 (connection->id));

    {
        std::lock_guard<std::mutex> lock (closedConnectionsMutex);
        closedConnections.push_back (connection);
    }
    startReleaseTimer();
    updateState();
}

void WebRTCManager::dropUnanswered (const std::shared_ptr<ListenerConnection>& connection)
{
    bool answered = false;
    {
        // One step with the answer's claim (onListenerAnswer): an answer taken after the watchdog
        // gave up but before this runs keeps the connection, since the poll never hands it over again.
        std::lock_guard<std::mutex> lock (listenersMutex);
        const auto found = listeners.find (connection->id);
        if (found == listeners.end() || found->second != connection)
            return;
        answered = connection->answerApplied.load();
        if (! answered)
            listeners.erase (found);
    }
    if (answered)
    {
        sl_log_info ("WebRTC: listener " + idForLog (connection->id) + " answered in time after all: its connection stays");
        return;
    }
    retireConnection (*connection);
    stopAndJoinWatchdog (*connection);
    sl_log_info ("WebRTC: closing the unanswered connection of " + idForLog (connection->id));
    closeQuietly (connection->pc);
    {
        std::lock_guard<std::mutex> lock (closedConnectionsMutex);
        closedConnections.push_back (connection);
    }
    startReleaseTimer();
    updateState();
}

void WebRTCManager::removeAllListeners()
{
    std::map<std::string, std::shared_ptr<ListenerConnection>> taken;
    {
        std::lock_guard<std::mutex> lock (listenersMutex);
        taken.swap (listeners);
    }

    for (auto& entry : taken)
    {
        sl_log_info ("WebRTC: removeAllListeners closing " + idForLog (entry.first));
        retireConnection (*entry.second);
        stopAndJoinWatchdog (*entry.second);
        closeQuietly (entry.second->pc);
    }

    {
        std::lock_guard<std::mutex> lock (closedConnectionsMutex);
        for (auto& entry : taken)
            closedConnections.push_back (std::move (entry.second));
    }
    startReleaseTimer();
}
