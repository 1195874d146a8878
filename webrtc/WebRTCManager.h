#pragma once

// The plug-in's WebRTC side: one peer connection with a send-only Opus track per listener, the TURN
// list, the DTLS certificate and the broadcast thread that sends every packet to every connected
// listener.
//
// Threads: the message thread constructs and destroys the manager and makes every call that changes
// the listener map (session start and end, stage 1 and 2 of adding a listener, answers, removals,
// posted calls and release timers). The rtc library's callback threads run each connection's
// handlers; each listener's gathering watchdog has a thread of its own, which also ends a
// connection whose listener never answers; TURN fetches run on background threads, one listener
// fetch at a time shared by every listener waiting for a list; the broadcast thread
// ("TorvelVeySend") is the packet queue's only consumer; the encoding thread only calls
// notifyPacketQueued().
//
// Owns: the connections (shared with the broadcast loop and the release timer; at most
// kMaxConnections open or being set up), the broadcast thread, the background threads and the
// certificate. Every thread it starts is joined by it: the broadcast thread by disconnect, the
// watchdogs by the removals, background threads when the next one starts or in the destructor. A
// thread the system refuses to start fails that one task with a log line.
//
// Work that outlives the moment it was made for (a TURN fetch, a posted stage 2, an offer upload, a
// watchdog, a posted state report or removal) carries the session generation it was made in and
// does nothing once a disconnect or a new session has moved the generation on; it carries its own
// copy of the session id.

#include "core/AudioPacket.h"
#include "core/LockFreeQueue.h"
#include "core/PacketPool.h"
#include "core/WakeFlag.h"
#include "core/WebRTCState.h"
#include "webrtc/ListenerConnection.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class SignalingClient;

class WebRTCManager
{
public:
    explicit WebRTCManager (SignalingClient& signaling);
    ~WebRTCManager();

    WebRTCManager (const WebRTCManager&) = delete;
    WebRTCManager& operator= (const WebRTCManager&) = delete;

    //==============================================================================
    // Session (message thread)
    void setSessionId (const juce::String& id); // opens a session: new generation, certificate ready
    void disconnect();                          // ends it: every connection closed, threads joined
    void updateState();
    void setState (WebRTCState s);
    // A report made for the session of `generation` (a connection's own): nothing once it has ended.
    void updateState (uint64_t generation);
    void setState (WebRTCState s, uint64_t generation);
    // Runs the task on a new background thread; false, with a log line, when no thread could be made.
    bool trackBgThread (std::function<void()> task);

    // Connections open or being set up beyond which a new listener is refused. The window's "/ 8"
    // is what a session is meant for; this only keeps hostile or runaway listener lists from
    // exhausting the host's threads, descriptors and memory.
    static constexpr size_t kMaxConnections = 32;

    // TURN list and stage 1 of adding a listener (WebRTCTurn.cpp)
    std::string turnCredentialsUrl() const;
    void prefetchTurnCredentials();
    // Also the answer to a listener that is announced again: its offer goes out once more when the
    // service has lost it (a failed upload, or the listener left and joined again).
    void addListener (const std::string& listenerId);

    // DTLS certificate (WebRTCCertificate.cpp)
    void ensureDtlsCert();

    // Stage 2 and the connection's handlers (WebRTCListenerSetup.cpp)
    void addListenerStage2 (const std::string& listenerId, const std::string& turnJson);
    // Stage 2 for the session of `generation` with that session's id; a stale one does nothing.
    void addListenerStage2 (const std::string& listenerId, const std::string& turnJson, uint64_t generation,
                            const juce::String& sessionIdCopy);
    // The connection-state handler's body (rtc callback thread).
    void handleConnectionState (const std::weak_ptr<ListenerConnection>& weak, const std::string& listenerId,
                                rtc::PeerConnection::State state, uint64_t generation);

    // Answers and removal (WebRTCAnswers.cpp)
    void onListenerAnswer (const std::string& listenerId, const std::string& answerSdp,
                           const juce::StringArray& candidates);
    void removeListener (const std::string& listenerId);
    // Removes this very connection, as removeListener does, unless its listener's entry has
    // changed: a late report of an old connection leaves a newer one of the same listener alone.
    void removeConnection (const std::shared_ptr<ListenerConnection>& connection);
    void removeAllListeners();

    // Broadcast loop (WebRTCBroadcast.cpp)
    void startSendLoop();
    void stopSendLoop();
    void runSendLoop();
    // Encoding thread, after each packet it queued: wakes the broadcast thread. Never the audio thread.
    void notifyPacketQueued();
    bool isSendLoopRunning() const { return running.load(); }

    // The generation of the current (or last) session; moves on at every setSessionId and disconnect.
    uint64_t currentGeneration() const { return sessionGeneration.load(); }
    bool isCurrent (uint64_t generation) const { return sessionGeneration.load() == generation; }

    //==============================================================================
    // Members the processor reads and writes directly.
    std::atomic<bool> active { false };
    SignalingClient& signaling;
    std::function<void (WebRTCState)> onStateChanged;                 // message thread
    std::function<void (const std::string& listenerId)> onListenerConnected; // rtc callback thread
    std::atomic<WebRTCState> state { WebRTCState::Disconnected };

    std::map<std::string, std::shared_ptr<ListenerConnection>> listeners;
    std::mutex listenersMutex;
    std::atomic<int> connectedCount { 0 };

    std::thread sendThread;
    std::atomic<bool> running { false };

    std::string dtlsCertPem, dtlsKeyPem;
    juce::String sessionId; // message thread only; tasks carry copies
    std::atomic<int> jitterBufferMs { 0 };
    LockFreeQueue<AudioPacket*>* packetQueue = nullptr;
    // Where the broadcast thread hands each packet back once it is done with it (not owned; it
    // outlives the broadcast thread); null: the packets are deleted.
    PacketPool* packetPool = nullptr;
    std::function<bool()> isPaused; // broadcast thread, once per packet

    std::string turnCache;
    std::chrono::steady_clock::time_point turnCacheTime;
    std::mutex turnCacheMutex;
    // Guarded by turnCacheMutex: the listeners waiting for the listener TURN fetch in flight, and
    // whether one is in flight for the session of turnFetchGeneration.
    std::vector<std::string> turnWaiters;
    bool turnFetchRunning = false;
    uint64_t turnFetchGeneration = 0;

    std::shared_ptr<std::atomic<bool>> aliveToken = std::make_shared<std::atomic<bool>> (true);

    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> bgThreads;
    std::mutex bgThreadsMutex;

    std::vector<std::shared_ptr<ListenerConnection>> closedConnections;
    std::mutex closedConnectionsMutex;

    //==============================================================================
    // Test seam: called, when set, right before an offer upload tests the session generation. Set it
    // before the session starts.
    std::function<void (const std::string& listenerId)> beforeOfferUpload;
    // The gathering watchdog's waits: the first wait, the grace steps and the deadline.
    struct WatchdogTimes
    {
        std::chrono::milliseconds first { 5000 }, step { 500 }, deadline { 15000 };
        // After the offer went out: how long the listener has to answer before its connection is closed.
        std::chrono::milliseconds answerWait { 60000 };
    } watchdogTimes;
    // A listener announced again this long after its offer was queued has lost it at the service; a
    // shorter gap may only mean that the poll asked before the upload was made.
    std::chrono::milliseconds offerResendAfter { 6000 };

    // Queues the listener's offer at the signaling client unless the session it was made for has
    // ended. Returns whether it was queued.
    bool uploadOffer (uint64_t generation, const juce::String& sessionIdCopy, const std::string& listenerId,
                      const std::string& sdp, const juce::StringArray& candidates);

    // Counting of connected listeners: each connection is counted at most once and uncounted at
    // most once, and a retired (removed) connection is never counted again.
    bool countConnected (ListenerConnection& connection);
    bool uncountConnected (ListenerConnection& connection);
    void retireConnection (ListenerConnection& connection);

    // Message thread: the watchdog found no answer in time. Closes that connection unless it has
    // left the map or its answer was taken meanwhile; nothing is deleted at the service, where the
    // listener may be back.
    void dropUnanswered (const std::shared_ptr<ListenerConnection>& connection);

private:
    void startReleaseTimer();
    // A connection just taken out of the map: closed, deleted at the service, released a second later.
    void finishRemoval (const std::shared_ptr<ListenerConnection>& connection);
    void stopAndJoinWatchdog (ListenerConnection& connection);
    void postStage2 (const std::string& listenerId, std::string turnJson, uint64_t generation,
                     const juce::String& session);
    bool resendLostOffer (ListenerConnection& connection);
    // Background thread: fetches the TURN list and hands it to every listener waiting for it.
    void runListenerTurnFetch (const std::shared_ptr<std::atomic<bool>>& alive, const juce::String& id,
                               const std::string& url, uint64_t generation, const juce::String& session);
    bool admitListener (const std::string& listenerId);

    // Message thread only: listeners between stage 1 and stage 2, and those refused at the bound
    // (each refused once with a log line per session).
    std::set<std::string> addingListeners;
    std::set<std::string> refusedListeners;

    std::atomic<uint64_t> sessionGeneration { 0 };
    std::mutex uploadMutex;       // makes "session still current" and "upload queued" one step

    std::mutex sendLoopMutex;     // serialises starting and stopping the broadcast thread
    bool sendLoopOpen = false;    // guarded by sendLoopMutex: a session is open for the loop

    // The broadcast thread sleeps on it while the queue is empty; each queued packet and each stop
    // wake it. No lock, no time-out.
    tv::WakeFlag sendWake;
    // Counts the wakes for queued packets; the sleeping thread looks at it again after arming.
    std::atomic<uint64_t> packetsNotified { 0 };
};
