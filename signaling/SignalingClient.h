#pragma once

// Client of the signaling service: every request runs as a job on one worker thread
// ("SignalingHTTP"), which also runs the long listener poll. Results reach the owner through the
// std::function members below, called on the message thread (onSessionCreated: on the thread that
// names the session). Worker and queue: SignalingClient.cpp; requests: SignalingRequests.cpp; the
// listener poll: ListenerPoll.cpp.

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class SignalingClient
{
public:
    struct Impl;

private:
    std::unique_ptr<Impl> impl;
    juce::String baseUrl;

    mutable std::mutex sessionMutex; // guards sessionId and listenUrl
    juce::String sessionId;
    juce::String listenUrl;

    void setSession (const juce::String& id, const juce::String& url);

public:
    explicit SignalingClient (const juce::String& baseUrl);
    ~SignalingClient();

    //==============================================================================
    // Session
    void startWithStudioId (const juce::String& studioId);
    // What a token request came to.
    struct TokenReply
    {
        bool sent = false;      // the request went out: the service may have opened the session
        long status = -1;       // the reply's status; -1: no reply (transport failure, time-out, abort)
        bool obtained = false;  // status 200 with a usable token, which the client now holds
        juce::String errorCode; // "error" of a refusal's JSON body, else empty
    };
    // Blocks the caller for the request; `abort` (may be null): once true, the request ends early, or
    // with `abortOnlyUnsent` only while it has not gone out yet (a name lookup or a connection still
    // under way).
    TokenReply fetchSessionControlToken (const juce::String& studioId, const std::atomic<bool>* abort = nullptr,
                                         bool abortOnlyUnsent = false);
    juce::String getSessionControlHeader() const;                  // "X-Session-Token: ..." or empty
    void reset();
    void restoreSession (const juce::String& sessionId, const juce::String& listenUrl);
    void clearSession();

    // Copies taken under a lock: any thread may ask while the message thread names or clears the session.
    juce::String getSessionId() const;
    juce::String getListenUrl() const;

    //==============================================================================
    // Listener poll
    void pollForListeners (const juce::String& sessionId);
    void pollForAnswer (const juce::String& sessionId);
    void stopPolling();

    //==============================================================================
    // Queued requests
    void uploadListenerOffer (const juce::String& sessionId, const juce::String& listenerId, const juce::String& sdp,
                              const juce::StringArray& candidates, int bufferMs);
    void deleteListener (const juce::String& sessionId, const juce::String& listenerId);
    void pauseSession (const juce::String& sessionId);
    void resumeSession (const juce::String& sessionId);
    void updateSessionBuffer (const juce::String& studioId, int bufferMs, const juce::String& pluginVersion,
                              const juce::String& daw);
    void createSession();
    void uploadOffer (const juce::String& sessionId, const juce::String& sdp);
    void uploadIceCandidate (const juce::String& sessionId, const juce::String& candidate);
    void deleteSession (const juce::String& sessionId);
    void runOnSignalingThread (std::function<void()> task);

    // Returns once nothing is queued or running on the worker, or after timeoutMs.
    void waitForPendingJob (int timeoutMs);

    //==============================================================================
    std::function<void (const juce::String& listenUrl)> onSessionCreated;
    std::function<void (const juce::String& code)> onSignalingError;
    std::function<void (const juce::String& listenerId)> onNewListener;
    std::function<void (const juce::String& listenerId, const juce::String& answerSdp,
                        const juce::StringArray& candidates)> onListenerAnswer;
    std::function<int()> getPollIntervalMs;

    std::atomic<int> registeredListenerCount { 0 };
    std::atomic<int> answeredListenerCount { 0 };
    std::atomic<int> notListeningCount { 0 };
    std::atomic<int> consecutivePollFailures { 0 };

    JUCE_DECLARE_NON_COPYABLE (SignalingClient)
    JUCE_DECLARE_NON_MOVEABLE (SignalingClient)
};
