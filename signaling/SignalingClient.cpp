// The signaling client and its worker: the job queue and its rules, the worker thread
// "SignalingHTTP", the session id and listen link, and the posting of results to the message
// thread. The requests are in SignalingRequests.cpp, the listener poll in ListenerPoll.cpp.

#include "signaling/SignalingClientImpl.h"

#include "core/Log.h"

#include <juce_events/juce_events.h>

#include <algorithm>

namespace tv::sig
{
// Indexed by job type for runJob's log line; slot 0 is unused, so known types are 1 to 11.
const char* const jobNames[12] = { "",
                                   "createSession",
                                   "uploadOffer",
                                   "pollForAnswer",
                                   "uploadIce",
                                   "deleteSession",
                                   "runOnSignalingThread",
                                   "uploadListenerOffer",
                                   "deleteListener",
                                   "pauseSession",
                                   "resumeSession",
                                   "updateSessionBuffer" };

namespace
{
// How long the destructor waits for the worker before switching to an unbounded wait.
constexpr int kWorkerExitWaitMs = 7000;
}
} // namespace tv::sig

using namespace tv::sig;

//==============================================================================
void SignalingClient::Impl::pushJob (int type, const juce::String& arg1, const juce::String& arg2)
{
    Job job;
    job.type = type;
    job.arg1 = arg1;
    job.arg2 = arg2;

    std::lock_guard<std::mutex> lock (queueMutex);
    // Stamped under the queue lock: a reset that empties the queue can't miss a job of the old epoch.
    job.epoch = sessionEpoch.load();
    // A new ICE upload removes every one still queued, so at most one waits; other types queue up
    // in order.
    if (type == kUploadIce)
        jobs.erase (std::remove_if (jobs.begin(), jobs.end(), [] (const Job& j) { return j.type == kUploadIce; }),
                    jobs.end());
    jobs.push_back (std::move (job));
    // Notified under the lock, so a worker about to wait can't miss the new job.
    workCondition.notify_one();
}

// For jobs with more than two arguments; unlike pushJob, it replaces nothing.
void SignalingClient::Impl::pushFullJob (Job job)
{
    std::lock_guard<std::mutex> lock (queueMutex);
    job.epoch = sessionEpoch.load();
    jobs.push_back (std::move (job));
    workCondition.notify_one();
}

void SignalingClient::Impl::workerLoop (juce::Thread& self)
{
    sl_log_file_only ("SignalingThread started");
    for (;;)
    {
        if (self.threadShouldExit())
            return;

        Job job;
        {
            std::unique_lock<std::mutex> lock (queueMutex);
            // The predicate guards against spurious wake-ups and also lets an exit request end the
            // wait.
            workCondition.wait (lock, [&] { return ! jobs.empty() || self.threadShouldExit(); });
            if (self.threadShouldExit())
                return;

            // A poll job jumps ahead of anything queued before it; the poll then runs the other
            // jobs itself through processPendingJobs.
            auto it = std::find_if (jobs.begin(), jobs.end(), [] (const Job& j) { return j.type == kPollForAnswer; });
            if (it == jobs.end())
                it = jobs.begin();
            job = *it;
            jobs.erase (it);
            // Marked running before the lock goes, so a waiter never sees an empty queue and an
            // idle worker while a job has already been taken.
            jobRunning = true;
        }

        // Runs without the queue lock, so callers can keep queuing while a request is in flight.
        runJob (job);

        {
            std::lock_guard<std::mutex> lock (queueMutex);
            jobRunning = false;
        }
        // Wakes waitForPendingJob, which tests for an empty queue and no running job.
        idleCondition.notify_all();
    }
}

void SignalingClient::Impl::runJob (const Job& job)
{
    const bool known = job.type >= 1 && job.type <= 11;
    sl_log_info ("Signaling: runJob executing job " + juce::String (job.type) + " ("
                 + (known ? juce::String (jobNames[job.type]) : juce::String ("?")) + ")");

    // Saved and restored because runJob nests: the poll's processPendingJobs runs other jobs
    // inside it, and notifyError must tag each with its own job's epoch.
    const auto outerEpoch = runningJobEpoch;
    runningJobEpoch = job.epoch;

    switch (job.type)
    {
        case kCreateSession:         doCreateSession(); break;
        case kUploadOffer:           doUploadOffer (job.arg1, job.arg2); break;
        case kPollForAnswer:         doPollForListeners (job.arg1, job.epoch); break;
        case kUploadIce:             doUploadIce (job.arg1, job.arg2); break;
        case kDeleteSession:         doDeleteSession (job.arg1); break;
        case kUploadListenerOffer:   doUploadListenerOffer (job.arg1, job.arg2, job.arg3, job.candidates, job.bufferMs); break;
        case kDeleteListener:        doDeleteListener (job.arg1, job.arg2); break;
        case kPauseSession:          doPauseSession (job.arg1); break;
        case kResumeSession:         doResumeSession (job.arg1); break;
        case kUpdateSessionBuffer:   doSessionUpdate (job.arg1, job.bufferMs, job.arg2, job.arg3); break;
        case kRunOnSignalingThread:
        {
            std::function<void()> task;
            {
                // Holds one task at a time: a later runOnSignalingThread call replaces one not yet
                // taken, and a job that finds the slot empty does nothing.
                const juce::ScopedLock sl (pendingTaskLock);
                task = std::move (pendingTask);
                pendingTask = nullptr;
            }
            if (task)
                task();
            break;
        }
        default: break;
    }

    runningJobEpoch = outerEpoch;
}

// Runs, on the worker, every queued job but poll jobs (the poll calls this between its requests).
// Once the client's destruction has begun, queued jobs are left alone so that it isn't held up.
void SignalingClient::Impl::processPendingJobs()
{
    while (owner.load() != nullptr)
    {
        Job job;
        {
            std::lock_guard<std::mutex> lock (queueMutex);
            // Poll jobs stay queued, so a poll never runs inside another; workerLoop takes them
            // once the current poll returns.
            auto it = std::find_if (jobs.begin(), jobs.end(), [] (const Job& j) { return j.type != kPollForAnswer; });
            if (it == jobs.end())
                return;
            job = *it;
            jobs.erase (it);
        }
        runJob (job);
    }
}

//==============================================================================
void SignalingClient::Impl::post (std::function<void (SignalingClient&)> fn, uint64_t epoch)
{
    // The token is checked before self is touched, since the client may be gone when this runs on
    // the message thread; the destructor stores false into it first.
    auto alive = aliveToken;
    auto* self = this;
    juce::MessageManager::callAsync ([alive, self, epoch, fn = std::move (fn)]
    {
        if (! alive->load())
            return;
        auto* o = self->owner.load();
        if (o == nullptr)
            return;
        // Results of an older session, before a reset or stopPolling, are dropped here.
        if (self->sessionEpoch.load() != epoch)
            return;
        fn (*o);
    });
}

// Tagged with runningJobEpoch, which only names a job while runJob is executing on the worker.
void SignalingClient::Impl::notifyError (const juce::String& code)
{
    post ([code] (SignalingClient& o)
          {
              if (auto cb = o.onSignalingError)
                  cb (code);
          },
          runningJobEpoch);
}

//==============================================================================
namespace tv::sig
{
class SignalingThread : public juce::Thread
{
public:
    explicit SignalingThread (SignalingClient::Impl& implToServe)
        : juce::Thread ("SignalingHTTP"), impl (implToServe)
    {
    }

    ~SignalingThread() override = default;

    void run() override
    {
        impl.workerLoop (*this);
    }

private:
    SignalingClient::Impl& impl;
};
} // namespace tv::sig

// Defined here, where the worker's type is complete.
SignalingClient::Impl::Impl() = default;
SignalingClient::Impl::~Impl() = default;

//==============================================================================
SignalingClient::SignalingClient (const juce::String& baseUrlToUse)
    : impl (std::make_unique<Impl>()), baseUrl (baseUrlToUse)
{
    sl_log_file_only ("SignalingClient created");
    // owner is set before the thread starts, because the worker's pollShouldStop and
    // processPendingJobs read it.
    impl->baseUrl = baseUrlToUse;
    impl->owner = this;
    impl->thread = std::make_unique<SignalingThread> (*impl);
    impl->thread->startThread();
}

SignalingClient::~SignalingClient()
{
    // First: a transfer in flight ends within tens of milliseconds instead of its full time-out.
    impl->destroying = true;
    // Each step ends a different path: the stop flag the running poll, the alive token callbacks
    // already posted, and the null owner processPendingJobs and pollShouldStop.
    impl->pollStopRequested.exchange (true);
    impl->aliveToken->store (false);
    impl->owner = nullptr;

    if (impl->thread != nullptr)
    {
        if (impl->thread->isThreadRunning())
        {
            impl->thread->signalThreadShouldExit();
            {
                // Notifying under queueMutex means the worker either hasn't tested its predicate
                // yet, and will see the exit request, or is already waiting and gets woken.
                std::lock_guard<std::mutex> lock (impl->queueMutex);
                impl->workCondition.notify_all();
            }
            // Transfers abort once `destroying` is set; still, the Impl must outlive the worker whatever it takes.
            if (! impl->thread->waitForThreadToExit (kWorkerExitWaitMs))
                impl->thread->waitForThreadToExit (-1);
        }
        // Destroyed only after the worker has exited, since it refers to Impl.
        impl->thread.reset();
    }
}

//==============================================================================
void SignalingClient::setSession (const juce::String& id, const juce::String& url)
{
    std::lock_guard<std::mutex> lock (sessionMutex);
    sessionId = id;
    listenUrl = url;
}

juce::String SignalingClient::getSessionId() const
{
    std::lock_guard<std::mutex> lock (sessionMutex);
    return sessionId;
}

juce::String SignalingClient::getListenUrl() const
{
    std::lock_guard<std::mutex> lock (sessionMutex);
    return listenUrl;
}

void SignalingClient::startWithStudioId (const juce::String& studioId)
{
    // Trailing slashes are trimmed so the link has exactly one slash before listen.
    const auto link = baseUrl.trimCharactersAtEnd ("/") + "/listen/" + studioId;
    setSession (studioId, link);
    // Called synchronously on the caller's thread, unlike results from the worker.
    if (onSessionCreated)
        onSessionCreated (link);
}

SignalingClient::TokenReply SignalingClient::fetchSessionControlToken (const juce::String& studioId,
                                                                       const std::atomic<bool>* abort, bool abortOnlyUnsent)
{
    return impl->fetchControlToken (studioId, abort, abortOnlyUnsent);
}

juce::String SignalingClient::getSessionControlHeader() const
{
    return impl->getControlHeader();
}

void SignalingClient::reset()
{
    // The epoch moves before the queue is emptied, so jobs stamped earlier and results already
    // posted are ignored; a job already running goes on until it checks the epoch.
    impl->sessionEpoch.fetch_add (1);
    impl->pollStopRequested.exchange (true);
    {
        std::lock_guard<std::mutex> lock (impl->queueMutex);
        impl->jobs.clear();
    }
    setSession ({}, {});
}

void SignalingClient::restoreSession (const juce::String& id, const juce::String& url)
{
    setSession (id, url);
}

void SignalingClient::clearSession()
{
    setSession ({}, {});
}

void SignalingClient::pollForListeners (const juce::String& id)
{
    impl->pushJob (kPollForAnswer, id, {});
}

void SignalingClient::pollForAnswer (const juce::String& id)
{
    // Same job as pollForListeners.
    impl->pushJob (kPollForAnswer, id, {});
}

void SignalingClient::stopPolling()
{
    // The epoch moves first: a poll that starts in between still sees the flag and ends.
    impl->sessionEpoch.fetch_add (1);
    impl->pollStopRequested.exchange (true);
}

void SignalingClient::uploadListenerOffer (const juce::String& id, const juce::String& listenerId,
                                           const juce::String& sdp, const juce::StringArray& candidates, int bufferMs)
{
    Job job;
    job.type = kUploadListenerOffer;
    job.arg1 = id;
    job.arg2 = listenerId;
    job.arg3 = sdp;
    job.candidates = candidates;
    job.bufferMs = bufferMs;
    // pushFullJob, because arg3, candidates and bufferMs don't fit pushJob.
    impl->pushFullJob (job);
}

void SignalingClient::deleteListener (const juce::String& id, const juce::String& listenerId)
{
    impl->pushJob (kDeleteListener, id, listenerId);
}

void SignalingClient::pauseSession (const juce::String& id)
{
    impl->pushJob (kPauseSession, id, {});
}

void SignalingClient::resumeSession (const juce::String& id)
{
    impl->pushJob (kResumeSession, id, {});
}

void SignalingClient::updateSessionBuffer (const juce::String& studioId, int bufferMs,
                                           const juce::String& pluginVersion, const juce::String& daw)
{
    Job job;
    job.type = kUpdateSessionBuffer;
    job.arg1 = studioId;
    job.arg2 = pluginVersion;
    job.arg3 = daw;
    job.bufferMs = bufferMs;
    impl->pushFullJob (job);
}

void SignalingClient::createSession()
{
    impl->pushJob (kCreateSession, {}, {});
}

void SignalingClient::uploadOffer (const juce::String& id, const juce::String& sdp)
{
    impl->pushJob (kUploadOffer, id, sdp);
}

void SignalingClient::uploadIceCandidate (const juce::String& id, const juce::String& candidate)
{
    // Replaces any upload still queued; see pushJob.
    impl->pushJob (kUploadIce, id, candidate);
}

void SignalingClient::deleteSession (const juce::String& id)
{
    impl->pushJob (kDeleteSession, id, {});
}

void SignalingClient::runOnSignalingThread (std::function<void()> task)
{
    // An empty task queues nothing, so the slot isn't cleared.
    if (! task)
        return;
    {
        const juce::ScopedLock sl (impl->pendingTaskLock);
        impl->pendingTask = std::move (task);
    }
    // The task is stored before the job is queued, so the worker finds it when the job runs.
    impl->pushJob (kRunOnSignalingThread, {}, {});
}

void SignalingClient::waitForPendingJob (int timeoutMs)
{
    const auto start = juce::Time::getMillisecondCounter();
    // The unsigned difference stays right across the counter's wrap.
    auto elapsed = [start] { return static_cast<juce::int64> (juce::Time::getMillisecondCounter() - start); };
    if (elapsed() >= timeoutMs)
        return;

    // Only called with queueMutex held, as jobs is guarded by it.
    auto idle = [this] { return impl->jobs.empty() && ! impl->jobRunning.load(); };
    for (;;)
    {
        {
            std::unique_lock<std::mutex> lock (impl->queueMutex);
            if (idle())
                return;
            // Waits in 20 ms slices so the time-out is tested between them, with the lock
            // released.
            if (impl->idleCondition.wait_for (lock, std::chrono::milliseconds (20), idle))
                return;
        }
        if (elapsed() >= timeoutMs)
            return;
    }
}
