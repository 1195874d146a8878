// The TURN list's address, its prefetch when a session opens, and stage 1 of adding a listener:
// the bound on connections, a lost offer sent again, and the list taken from the cache or from the
// one listener fetch in flight (started when none is), after which stage 2 runs on the message
// thread.

#include "webrtc/TurnList.h"
#include "webrtc/WebRTCManager.h"

#include "core/Log.h"
#include "webrtc/WebRTCText.h"
#include "core/ServiceConfig.h"
#include "core/SteadyClock.h"

#include <juce_events/juce_events.h>

using tv::webrtc::idForLog;
using tv::webrtc::utf8;

namespace
{
constexpr int kTurnTimeoutMs = 5000;
// Under four hours: a list this old or older is not used.
constexpr std::chrono::nanoseconds kTurnCacheMaxAge { 14399999999999LL };

} // namespace

std::string WebRTCManager::turnCredentialsUrl() const
{
    // The same base URL (and CA) as the signaling client, so the seam that aims one aims both.
    std::string url = (tv::serviceBaseUrl() + "/turn-credentials").toStdString();
    if (sessionId.isNotEmpty())
        url += "?sessionId=" + juce::URL::addEscapeChars (sessionId, true, true).toStdString();
    return url;
}

void WebRTCManager::prefetchTurnCredentials()
{
    const auto url = turnCredentialsUrl();
    const auto generation = currentGeneration();
    trackBgThread ([this, alive = aliveToken, url, generation]
                   {
                       sl_log_info ("WebRTC: TURN prefetch starting on bg thread");
                       const auto body = tv::webrtc::httpGetBody (url, kTurnTimeoutMs, [this, alive, generation]
                                                                  { return ! alive->load() || ! isCurrent (generation); });
                       if (! alive->load())
                           return;

                       if (! body.empty() && tv::webrtc::looksLikeTurnServerList (body))
                       {
                           {
                               std::lock_guard<std::mutex> lock (turnCacheMutex);
                               // Checked under the cache's lock: disconnect empties the cache after it
                               // has ended the session, so a list of an ended session never lands.
                               if (! isCurrent (generation))
                                   return;
                               turnCache = body;
                               turnCacheTime = std::chrono::steady_clock::now();
                           }
                           sl_log_info ("WebRTC: TURN prefetch cached " + juce::String ((int) body.size()) + " bytes");
                       }
                       else if (isCurrent (generation))
                       {
                           sl_log_info ("WebRTC: TURN prefetch returned nothing usable \xe2\x80\x94 listeners will fetch individually");
                       }
                   });
}

void WebRTCManager::postStage2 (const std::string& listenerId, std::string turnJson, uint64_t generation,
                                const juce::String& session)
{
    juce::MessageManager::callAsync ([this, alive = aliveToken, listenerId, generation, session, turnJson = std::move (turnJson)]
                                     {
                                         if (alive->load())
                                             addListenerStage2 (listenerId, turnJson, generation, session);
                                     });
}

bool WebRTCManager::resendLostOffer (ListenerConnection& connection)
{
    if (connection.answerApplied.load() || connection.offer == nullptr || ! connection.offer->offerUploaded.load())
        return false;
    const auto queuedAt = connection.offer->queuedAtMs.load();
    if (queuedAt == 0 || tvy::steadyClockMs() - queuedAt < offerResendAfter.count())
        return false;
    const auto text = connection.offer->offerText();
    if (text.empty())
        return false;

    sl_log_info ("WebRTC: listener " + idForLog (connection.id) + " has no offer at the service, sending it again");
    if (uploadOffer (currentGeneration(), sessionId, connection.id, text, connection.offer->candidates()))
        connection.offer->queuedAtMs.store (tvy::steadyClockMs());
    return true;
}

bool WebRTCManager::admitListener (const std::string& listenerId)
{
    size_t open = 0;
    {
        std::lock_guard<std::mutex> lock (listenersMutex);
        open = listeners.size();
    }
    if (open + addingListeners.size() < kMaxConnections)
    {
        refusedListeners.erase (listenerId);
        return true;
    }
    // Once per listener and session: the poll announces a refused listener again and again.
    constexpr size_t kRefusalsRemembered = 4096;
    if (refusedListeners.count (listenerId) == 0 && refusedListeners.size() < kRefusalsRemembered)
    {
        refusedListeners.insert (listenerId);
        sl_log_error ("WebRTC: listener " + idForLog (listenerId) + " refused: " + juce::String ((int) kMaxConnections)
                      + " connections already open or being set up");
    }
    return false;
}

void WebRTCManager::runListenerTurnFetch (const std::shared_ptr<std::atomic<bool>>& alive, const juce::String& id,
                                          const std::string& url, uint64_t generation, const juce::String& session)
{
    sl_log_info ("WebRTC: TURN fetch starting on bg thread for " + id);
    const auto body = tv::webrtc::httpGetBody (url, kTurnTimeoutMs, [this, alive, generation]
                                               { return ! alive->load() || ! isCurrent (generation); });
    if (! alive->load())
    {
        sl_log_info ("WebRTC: TURN fetch returned after WebRTCManager destroyed \xe2\x80\x94 dropping");
        return;
    }

    std::vector<std::string> waiters;
    {
        std::lock_guard<std::mutex> lock (turnCacheMutex);
        // Checked under the cache's lock: disconnect empties the cache and the waiters after it has
        // ended the session.
        if (turnFetchRunning && turnFetchGeneration == generation && isCurrent (generation))
        {
            waiters.swap (turnWaiters);
            turnFetchRunning = false;
            if (! body.empty() && tv::webrtc::looksLikeTurnServerList (body))
            {
                turnCache = body;
                turnCacheTime = std::chrono::steady_clock::now();
            }
        }
    }
    if (waiters.empty())
    {
        sl_log_info ("WebRTC: TURN fetch for " + id
                     + juce::String::fromUTF8 (" returned after its session ended \xe2\x80\x94 dropping"));
        return;
    }
    sl_log_info ("WebRTC: TURN fetch returned " + juce::String ((int) body.size()) + " bytes for " + id
                 + (waiters.size() > 1 ? " and " + juce::String ((int) waiters.size() - 1) + " more" : juce::String()));
    // Each listener's stage 2 is a message of its own, so the message thread is never held for all.
    for (const auto& waiter : waiters)
        postStage2 (waiter, body, generation, session);
}

void WebRTCManager::addListener (const std::string& listenerId)
{
    const auto id = idForLog (listenerId);
    std::shared_ptr<ListenerConnection> existing;
    {
        std::lock_guard<std::mutex> lock (listenersMutex);
        const auto found = listeners.find (listenerId);
        if (found != listeners.end())
            existing = found->second;
    }
    if (existing != nullptr && resendLostOffer (*existing))
        return;
    if (existing != nullptr || addingListeners.count (listenerId) != 0)
    {
        sl_log_info ("WebRTC: listener " + id + " already exists, skipping");
        return;
    }
    if (! admitListener (listenerId))
        return;
    sl_log_info ("WebRTC: addListener stage 1 for " + id);

    // What the task needs of the session is copied now: it may finish after the session has ended.
    const auto generation = currentGeneration();
    const auto session = sessionId;
    addingListeners.insert (listenerId);

    {
        std::lock_guard<std::mutex> lock (turnCacheMutex);
        const auto age = std::chrono::steady_clock::now() - turnCacheTime;
        if (! turnCache.empty() && age <= kTurnCacheMaxAge)
        {
            sl_log_info ("WebRTC: using cached TURN creds (" + juce::String ((int) turnCache.size()) + " bytes, "
                         + juce::String ((juce::int64) std::chrono::duration_cast<std::chrono::seconds> (age).count())
                         + "s old) for " + id);
            postStage2 (listenerId, turnCache, generation, session);
            return;
        }

        // One listener fetch at a time: a listener that comes while one is in flight waits for its list.
        turnWaiters.push_back (listenerId);
        if (turnFetchRunning && turnFetchGeneration == generation)
        {
            sl_log_info ("WebRTC: " + id + " waits for the TURN fetch in flight");
            return;
        }
        turnFetchRunning = true;
        turnFetchGeneration = generation;
    }

    const auto url = turnCredentialsUrl();
    const bool started = trackBgThread ([this, alive = aliveToken, id, url, generation, session]
                                        { runListenerTurnFetch (alive, id, url, generation, session); });
    if (started)
        return;

    // No thread for the fetch: every listener waiting for it fails now; the poll announces them again.
    std::vector<std::string> waiters;
    {
        std::lock_guard<std::mutex> lock (turnCacheMutex);
        if (turnFetchGeneration == generation)
        {
            waiters.swap (turnWaiters);
            turnFetchRunning = false;
        }
    }
    for (const auto& waiter : waiters)
    {
        addingListeners.erase (waiter);
        sl_log_error ("WebRTC: listener " + idForLog (waiter) + " not added: no thread for its TURN fetch");
    }
}
