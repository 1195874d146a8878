// The manager itself: construction with the rtc logger, destruction, background threads, the
// derived streaming state and its notification, and the session's opening and end.

#include "webrtc/WebRTCManager.h"

#include "core/Log.h"
#include "webrtc/WebRTCText.h"
#include "core/ThreadStart.h"
#include "signaling/SignalingClient.h"

#include <juce_events/juce_events.h>


namespace
{
// The rtc layer's own messages of warning level and above, forwarded into the program log.
void forwardRtcLog (rtc::LogLevel level, std::string message)
{
    const char* tag = (level == rtc::LogLevel::Fatal || level == rtc::LogLevel::Error) ? "[rtc ERROR] "
                    : level == rtc::LogLevel::Warning                                  ? "[rtc WARN] "
                                                                                       : "[rtc] ";
    sl_log_info (juce::String (tag) + juce::String::fromUTF8 (message.data(), static_cast<int> (message.size())));
}

} // namespace

WebRTCManager::WebRTCManager (SignalingClient& signalingClient) : signaling (signalingClient)
{
    rtc::InitLogger (rtc::LogLevel::Warning, forwardRtcLog);
}

WebRTCManager::~WebRTCManager()
{
    // From here on every background task, posted call and release timer of ours does nothing, and a
    // running TURN transfer ends within the transfer helper's next abort check.
    aliveToken->store (false);

    disconnect();

    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads;
    {
        std::lock_guard<std::mutex> lock (bgThreadsMutex);
        threads.swap (bgThreads);
    }
    for (auto& entry : threads)
        if (entry.first.joinable())
            entry.first.join();
    threads.clear();

    std::vector<std::shared_ptr<ListenerConnection>> closed;
    {
        std::lock_guard<std::mutex> lock (closedConnectionsMutex);
        closed.swap (closedConnections);
    }
    closed.clear();

    dtlsCertPem.clear();
    dtlsKeyPem.clear();
}

bool WebRTCManager::trackBgThread (std::function<void()> task)
{
    auto done = std::make_shared<std::atomic<bool>> (false);
    std::thread thread;
    const auto failure = tv::startThread (thread, "TorvelVeyTurn", [task = std::move (task), done]
                                                  {
                                                      try
                                                      {
                                                          task();
                                                      }
                                                      catch (const std::exception& e)
                                                      {
                                                          sl_log_error ("WebRTC: bg thread threw: " + juce::String (e.what()));
                                                      }
                                                      catch (...)
                                                      {
                                                          sl_log_error ("WebRTC: bg thread threw (unknown)");
                                                      }
                                                      done->store (true);
                                                  });
    if (! failure.empty())
    {
        sl_log_error ("WebRTC: background thread not started: " + juce::String (failure));
        return false;
    }

    std::lock_guard<std::mutex> lock (bgThreadsMutex);
    for (auto it = bgThreads.begin(); it != bgThreads.end();)
    {
        if (it->second->load())
        {
            if (it->first.joinable())
                it->first.join();
            it = bgThreads.erase (it);
        }
        else
        {
            ++it;
        }
    }
    bgThreads.emplace_back (std::move (thread), std::move (done));
    return true;
}

void WebRTCManager::setState (WebRTCState s)
{
    setState (s, currentGeneration());
}

void WebRTCManager::setState (WebRTCState s, uint64_t generation)
{
    if (! isCurrent (generation))
        return;
    const auto old = state.exchange (s);
    if (old == s || ! onStateChanged)
        return;

    // A report of a session that has ended meanwhile is not delivered: the processor has set its own
    // state since.
    juce::MessageManager::callAsync ([this, s, alive = aliveToken, generation]
                                     {
                                         if (! alive->load() || ! isCurrent (generation))
                                             return;
                                         if (onStateChanged)
                                             onStateChanged (s);
                                     });
}

void WebRTCManager::updateState()
{
    updateState (currentGeneration());
}

void WebRTCManager::updateState (uint64_t generation)
{
    auto next = WebRTCState::Disconnected;
    if (active.load())
    {
        std::lock_guard<std::mutex> lock (listenersMutex);
        next = WebRTCState::WaitingForListeners;
        for (const auto& entry : listeners)
            if (entry.second->isConnected())
                next = WebRTCState::Live;
    }
    setState (next, generation);
}

void WebRTCManager::setSessionId (const juce::String& id)
{
    sessionId = id;
    {
        std::lock_guard<std::mutex> lock (uploadMutex);
        sessionGeneration.fetch_add (1);
    }
    addingListeners.clear();
    refusedListeners.clear();
    {
        std::lock_guard<std::mutex> lock (sendLoopMutex);
        sendLoopOpen = true;
    }
    ensureDtlsCert();
}

void WebRTCManager::disconnect()
{
    // First end the session for every task that may still be under way: after this no offer of it
    // is queued and no posted call of it acts.
    {
        std::lock_guard<std::mutex> lock (uploadMutex);
        sessionGeneration.fetch_add (1);
    }

    {
        std::lock_guard<std::mutex> lock (sendLoopMutex);
        sendLoopOpen = false;
        running.store (false, std::memory_order_seq_cst);
        sendWake.wake();
        if (sendThread.joinable())
            sendThread.join();
    }

    removeAllListeners();
    signaling.stopPolling();

    {
        std::lock_guard<std::mutex> lock (turnCacheMutex);
        turnCache.clear();
        // A fetch still in flight belongs to the ended session: the next one starts afresh.
        turnWaiters.clear();
        turnFetchRunning = false;
    }
    addingListeners.clear();
    refusedListeners.clear();

    sessionId.clear();
    // No report of the ended session overtakes this store: every connection was closed above (or at
    // its removal), and a close waits for a state handler in flight and runs none after it.
    state.store (WebRTCState::Disconnected);
}

bool WebRTCManager::uploadOffer (uint64_t generation, const juce::String& sessionIdCopy, const std::string& listenerId,
                                 const std::string& sdp, const juce::StringArray& candidates)
{
    if (beforeOfferUpload)
        beforeOfferUpload (listenerId);

    std::lock_guard<std::mutex> lock (uploadMutex);
    if (! aliveToken->load() || ! isCurrent (generation))
    {
        sl_log_info ("WebRTC: offer for " + tv::webrtc::idForLog (listenerId) + " dropped: its session has ended");
        return false;
    }
    signaling.uploadListenerOffer (sessionIdCopy, juce::String (listenerId),
                                   juce::String::fromUTF8 (sdp.data(), static_cast<int> (sdp.size())), candidates,
                                   jitterBufferMs.load());
    return true;
}

// The count is raised before the flag is set (and lowered again if the flag can't be set) and
// lowered only after the flag was cleared, so it never drops below 0 and settles on the number of
// flagged connections whatever the order of the threads.
bool WebRTCManager::countConnected (ListenerConnection& connection)
{
    connectedCount.fetch_add (1);
    auto flags = connection.flags.load();
    do
    {
        if ((flags & (ListenerConnection::kConnected | ListenerConnection::kRetired)) != 0)
        {
            connectedCount.fetch_sub (1);
            return false;
        }
    } while (! connection.flags.compare_exchange_weak (flags, flags | ListenerConnection::kConnected));
    return true;
}

bool WebRTCManager::uncountConnected (ListenerConnection& connection)
{
    if ((connection.flags.fetch_and (~ListenerConnection::kConnected) & ListenerConnection::kConnected) == 0)
        return false;
    connectedCount.fetch_sub (1);
    return true;
}

void WebRTCManager::retireConnection (ListenerConnection& connection)
{
    connection.flags.fetch_or (ListenerConnection::kRetired);
    uncountConnected (connection);
}
