#pragma once

// Private to the signaling client's three source files: the worker and its queue
// (SignalingClient.cpp), the requests (SignalingRequests.cpp) and the listener poll
// (ListenerPoll.cpp). Nothing outside signaling/ includes this.

#include "signaling/SignalingClient.h"
#include "signaling/SignalingHttp.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <string>

namespace tv::sig
{
enum JobType
{
    kCreateSession = 1,
    kUploadOffer = 2,
    kPollForAnswer = 3,
    kUploadIce = 4,
    kDeleteSession = 5,
    kRunOnSignalingThread = 6,
    kUploadListenerOffer = 7,
    kDeleteListener = 8,
    kPauseSession = 9,
    kResumeSession = 10,
    kUpdateSessionBuffer = 11
};

extern const char* const jobNames[12];

struct Job
{
    int type = 0;
    juce::String arg1, arg2, arg3;
    juce::StringArray candidates;
    int bufferMs = 200;
    // The session epoch when the job was queued: a poll or a report of a job from before the last
    // stop or reset is stale and must not reach the session that runs now.
    uint64_t epoch = 0;
};

class SignalingThread;
} // namespace tv::sig

//==============================================================================
// Threads: the message thread queues, resets and destroys; the worker "SignalingHTTP" runs every
// job (and the poll) on its own copy of the job. Owns the worker, the queue and the control token.
struct SignalingClient::Impl
{
    using Job = tv::sig::Job;

    Impl();
    ~Impl();

    std::unique_ptr<tv::sig::SignalingThread> thread;
    std::deque<Job> jobs;
    std::mutex queueMutex;
    std::condition_variable workCondition;
    std::atomic<bool> pollStopRequested { false };
    std::atomic<bool> immediateFirstPoll { true };
    std::atomic<bool> jobRunning { false };
    std::condition_variable idleCondition;
    juce::CriticalSection pendingTaskLock;
    std::function<void()> pendingTask;
    juce::String baseUrl;
    std::atomic<SignalingClient*> owner { nullptr };
    std::mutex tokenMutex;
    juce::String controlToken;
    std::shared_ptr<std::atomic<bool>> aliveToken = std::make_shared<std::atomic<bool>> (true);

    // Advanced by every stopPolling and reset. Jobs carry the value of their queueing; a poll run or a
    // posted result whose epoch has moved on is dropped, also when it was posted just before the stop.
    std::atomic<uint64_t> sessionEpoch { 0 };

    // Set once the client's destructor has begun: a transfer in flight, a name lookup or a silent
    // server included, ends within tens of milliseconds (a lookup is left to libcurl's own thread),
    // so the worker's join in the destructor stays short.
    std::atomic<bool> destroying { false };

    // The epoch of the job running on the worker (worker thread only; a job run from inside the poll
    // saves and restores it).
    uint64_t runningJobEpoch = 0;

    //==============================================================================
    // Queue and worker (SignalingClient.cpp)
    void pushJob (int type, const juce::String& arg1, const juce::String& arg2);
    void pushFullJob (Job job);
    void workerLoop (juce::Thread& self);
    void runJob (const Job& job);
    void processPendingJobs();

    // Posting results to the message thread. Each posted call checks the alive token first (the Impl
    // may be gone otherwise), then the epoch, the owner and the callback.
    void post (std::function<void (SignalingClient&)> fn, uint64_t epoch);
    void notifyError (const juce::String& code); // tied to the running job's epoch

    //==============================================================================
    // Requests (SignalingRequests.cpp)
    tv::sig::HttpResult get (const std::string& url, int timeoutMs) const;
    tv::sig::HttpResult postJson (const std::string& url, const std::string& body, const std::string& extraHeader) const;
    void del (const std::string& url, const std::string& extraHeader) const;

    // Any thread; `abort` replaces the client's own destruction flag when given.
    SignalingClient::TokenReply fetchControlToken (const juce::String& studioId, const std::atomic<bool>* abort,
                                                  bool abortOnlyUnsent);
    juce::String getControlHeader();
    // Base URL + "/session/" + the escaped id; empty (with a log line) for an id that can't name a path.
    juce::String sessionUrl (const juce::String& sessionId, const char* what) const;

    void doUploadListenerOffer (const juce::String& sessionId, const juce::String& listenerId, const juce::String& sdp,
                                const juce::StringArray& candidates, int bufferMs);
    void doDeleteListener (const juce::String& sessionId, const juce::String& listenerId);
    void doPauseSession (const juce::String& sessionId);
    void doResumeSession (const juce::String& sessionId);
    void doSessionUpdate (const juce::String& studioId, int bufferMs, const juce::String& pluginVersion,
                          const juce::String& daw);
    void doCreateSession();
    void doUploadOffer (const juce::String& sessionId, const juce::String& sdp);
    void doUploadIce (const juce::String& sessionId, const juce::String& candidate);
    void doDeleteSession (const juce::String& sessionId);

    //==============================================================================
    // Listener poll (ListenerPoll.cpp)
    struct PollRun
    {
        uint64_t epoch = 0;
        std::string pollUrl;
        std::map<juce::String, juce::uint32> announcedAt;
        std::set<juce::String> answeredIds;
        // The answer text delivered for each listener in this run: the same text fetched again is
        // the answer to an offer that has since been replaced, and is not delivered twice.
        std::map<juce::String, juce::String> deliveredAnswers;
        // How often in a row each listener's answer was still the delivered one after a new offer.
        std::map<juce::String, int> staleAnswerFetches;
        std::set<juce::String> skippedIds;
        int backoffMs = 0;
    };

    // Worker thread only: listeners whose offer the service stored since the poll last looked at
    // them. Their answer is fetched again, since the one delivered answered an earlier offer.
    std::set<juce::String> offersStored;

    void doPollForListeners (const juce::String& sessionId, uint64_t epoch);
    bool pollShouldStop (const PollRun& run) const;
    void waitInSlices (const PollRun& run, int totalMs);
    void handleListeners (PollRun& run, juce::DynamicObject& listeners);
    void fetchAnswer (PollRun& run, const juce::String& id);
    void notifyPollError (const juce::String& code, uint64_t epoch);
};
