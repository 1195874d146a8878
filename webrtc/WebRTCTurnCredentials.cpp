// The TURN list's address, its prefetch when a session opens, and stage 1 of adding a listener,
// which takes the list from the cache or fetches it on a background thread and then has stage 2 run
// on the message thread.

#include "webrtc/TurnList.h"
#include "webrtc/WebRTCManager.h"

#include "core/Log.h"
#include "core/ServiceConfig.h"

#include <juce_events/juce_events.h>

namespace
{
constexpr int kTurnTimeoutMs = 5000;
// Under four hours: a list this old or older is not used.
constexpr std::chrono::nanoseconds kTurnCacheMaxAge { 14399999999999LL };

juce::String utf8 (const std::string& text)
{
    return juce::String::fromUTF8 (text.data(), static_cast<int> (text.size()));
}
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

void WebRTCManager::addListener (const std::string& listenerId)
{
    const auto id = utf8 (listenerId);
    {
        std::lock_guard<std::mutex> lock (listenersMutex);
        if (listeners.count (listenerId) != 0)
        {
            sl_log_info ("WebRTC: listener " + id + " already exists, skipping");
            return;
        }
    }
    sl_log_info ("WebRTC: addListener stage 1 for " + id);

    // What the task needs of the session is copied now: it may finish after the session has ended.
    const auto generation = currentGeneration();
    const auto session = sessionId;

    auto postStage2 = [this, alive = aliveToken, listenerId, generation, session] (std::string turnJson)
    {
        juce::MessageManager::callAsync ([this, alive, listenerId, generation, session, turnJson = std::move (turnJson)]
                                         {
                                             if (alive->load())
                                                 addListenerStage2 (listenerId, turnJson, generation, session);
                                         });
    };

    {
        std::lock_guard<std::mutex> lock (turnCacheMutex);
        const auto age = std::chrono::steady_clock::now() - turnCacheTime;
        if (! turnCache.empty() && age <= kTurnCacheMaxAge)
        {
            sl_log_info ("WebRTC: using cached TURN creds (" + juce::String ((int) turnCache.size()) + " bytes, "
                         + juce::String ((juce::int64) std::chrono::duration_cast<std::chrono::seconds> (age).count())
                         + "s old) for " + id);
            postStage2 (turnCache);
            return;
        }
    }

    const auto url = turnCredentialsUrl();
    trackBgThread ([this, alive = aliveToken, listenerId, id, url, generation, postStage2]
                   {
                       sl_log_info ("WebRTC: TURN fetch starting on bg thread for " + id);
                       const auto body = tv::webrtc::httpGetBody (url, kTurnTimeoutMs, [this, alive, generation]
                                                                  { return ! alive->load() || ! isCurrent (generation); });
                       if (! alive->load())
                       {
                           sl_log_info ("WebRTC: TURN fetch returned after WebRTCManager destroyed \xe2\x80\x94 dropping");
                           return;
                       }
                       if (! isCurrent (generation))
                       {
                           sl_log_info ("WebRTC: TURN fetch for " + id
                                    + juce::String::fromUTF8 (" returned after its session ended \xe2\x80\x94 dropping"));
                           return;
                       }
                       sl_log_info ("WebRTC: TURN fetch returned " + juce::String ((int) body.size()) + " bytes for " + id);

                       if (! body.empty() && tv::webrtc::looksLikeTurnServerList (body))
                       {
                           std::lock_guard<std::mutex> lock (turnCacheMutex);
                           if (isCurrent (generation))
                           {
                               turnCache = body;
                               turnCacheTime = std::chrono::steady_clock::now();
                           }
                       }
                       postStage2 (body);
                   });
}
