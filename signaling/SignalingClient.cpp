#include "signaling/SignalingClient.h"

#include "core/Log.h"
#include "core/ServiceConfig.h"

#include <juce_events/juce_events.h>

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace
{
//==============================================================================
// HTTP helpers over libcurl's easy interface. One handle per request, nothing kept between requests.

struct HttpResult
{
    long status = 0; // -1: the transfer failed or could not be set up
    std::string body;
};

size_t curlWriteCallback (char* data, size_t size, size_t count, void* target)
{
    static_cast<std::string*> (target)->append (data, size * count);
    return size * count;
}

// Options every request of the client shares: no signals, verified TLS, and no redirects, so a
// request that carries the session token never hands it to whatever a Location header names.
void setCommonOptions (CURL* curl, const std::string& url, int timeoutMs, std::string* sink)
{
    curl_easy_setopt (curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt (curl, CURLOPT_TIMEOUT_MS, static_cast<long> (timeoutMs));
    curl_easy_setopt (curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt (curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt (curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt (curl, CURLOPT_WRITEFUNCTION, curlWriteCallback);
    curl_easy_setopt (curl, CURLOPT_WRITEDATA, sink);
    tv::applyCaBundle (curl);
}

HttpResult httpPost (const std::string& url, const std::string& body, int timeoutMs, const std::string& extraHeader)
{
    HttpResult result;
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
    {
        result.status = -1;
        return result;
    }

    std::string received;
    setCommonOptions (curl, url, timeoutMs, &received);
    curl_easy_setopt (curl, CURLOPT_POST, 1L);
    curl_easy_setopt (curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt (curl, CURLOPT_POSTFIELDSIZE, static_cast<long> (body.size()));

    curl_slist* headers = curl_slist_append (nullptr, "Content-Type: application/json");
    if (! extraHeader.empty())
        headers = curl_slist_append (headers, extraHeader.c_str());
    curl_easy_setopt (curl, CURLOPT_HTTPHEADER, headers);

    if (curl_easy_perform (curl) == CURLE_OK)
        curl_easy_getinfo (curl, CURLINFO_RESPONSE_CODE, &result.status);
    else
        result.status = -1;
    result.body = std::move (received);

    curl_slist_free_all (headers);
    curl_easy_cleanup (curl);
    return result;
}

HttpResult httpGet (const std::string& url, int timeoutMs)
{
    HttpResult result;
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
    {
        result.status = -1;
        return result;
    }

    std::string received;
    setCommonOptions (curl, url, timeoutMs, &received);

    const auto code = curl_easy_perform (curl);
    if (code != CURLE_OK)
    {
        sl_log_error ("Signaling: curl GET failed: " + juce::String (curl_easy_strerror (code)));
        result.status = -1;
    }
    else
    {
        curl_easy_getinfo (curl, CURLINFO_RESPONSE_CODE, &result.status);
        result.body = std::move (received);
    }

    curl_easy_cleanup (curl);
    return result;
}

void httpDelete (const std::string& url, int timeoutMs, const std::string& extraHeader)
{
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        return;

    std::string scratch;
    setCommonOptions (curl, url, timeoutMs, &scratch);
    curl_easy_setopt (curl, CURLOPT_CUSTOMREQUEST, "DELETE");

    curl_slist* headers = nullptr;
    if (! extraHeader.empty())
    {
        headers = curl_slist_append (nullptr, extraHeader.c_str());
        curl_easy_setopt (curl, CURLOPT_HTTPHEADER, headers);
    }

    curl_easy_perform (curl);

    curl_slist_free_all (headers);
    curl_easy_cleanup (curl);
}

//==============================================================================
juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

juce::String bodyText (const std::string& body)
{
    return juce::String::fromUTF8 (body.data(), static_cast<int> (body.size()));
}

// True when the text parses as a JSON object or array (an empty text does not count).
bool parseJson (const std::string& body, juce::var& out)
{
    if (body.empty())
        return false;
    return juce::JSON::parse (bodyText (body), out).wasOk();
}

// JUCE's JSON reader turns an escaped pair such as \ud83d\ude00 into two lone surrogates; join them
// back into the one character the service sent, so answers and ids come through unchanged.
juce::String joinSurrogatePairs (const juce::String& text)
{
    auto isSurrogate = [] (juce::juce_wchar c) { return c >= 0xd800 && c <= 0xdfff; };
    bool any = false;
    for (auto p = text.getCharPointer(); ! p.isEmpty() && ! any; ++p)
        any = isSurrogate (*p);
    if (! any)
        return text;

    juce::String out;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        auto c = p.getAndAdvance();
        if (c >= 0xd800 && c <= 0xdbff && *p >= 0xdc00 && *p <= 0xdfff)
            c = 0x10000 + ((c - 0xd800) << 10) + (p.getAndAdvance() - 0xdc00);
        out += juce::String::charToString (c);
    }
    return out;
}

std::string toJson (juce::DynamicObject* object)
{
    return juce::JSON::toString (juce::var (object)).toStdString();
}

// The token goes into a header line: anything but printable ASCII without blanks could end the line
// early or add a header of its own.
bool isUsableToken (const juce::String& token)
{
    if (token.isEmpty())
        return false;
    for (auto p = token.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (c < 0x21 || c > 0x7e)
            return false;
    }
    return true;
}

// An id that is empty or made of dots alone can't name a listener in a path, escaped or not.
bool isUsableListenerId (const juce::String& id)
{
    return id.isNotEmpty() && ! id.containsOnly (".");
}

juce::String segment (const juce::String& id)
{
    return tv::escapePathSegment (id);
}

constexpr int kRequestTimeoutMs = 5000;
constexpr int kAnswerTimeoutMs = 2000;
constexpr int kAnswerTries = 3;
constexpr int kAnswerRetryPauseMs = 500;
constexpr int kWaitSliceMs = 100;
constexpr int kMinPollIntervalMs = 1000;
constexpr int kMaxBackoffMs = 30000;
constexpr juce::uint32 kReannounceAfterMs = 15000;
constexpr int kFailuresBeforeUnreachable = 3;
constexpr int kWorkerExitWaitMs = 7000;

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

struct Job
{
    int type = 0;
    juce::String arg1, arg2, arg3;
    juce::StringArray candidates;
    int bufferMs = 200;
};

class SignalingThread;
} // namespace

//==============================================================================
struct SignalingClient::Impl
{
    std::unique_ptr<SignalingThread> thread;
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

    // Advanced by every stop and reset: results of a poll run whose epoch has moved on are dropped,
    // also when they were posted just before the stop.
    std::atomic<uint64_t> pollEpoch { 0 };

    //==============================================================================
    void pushJob (int type, const juce::String& arg1, const juce::String& arg2)
    {
        Job job;
        job.type = type;
        job.arg1 = arg1;
        job.arg2 = arg2;

        std::lock_guard<std::mutex> lock (queueMutex);
        if (type == kUploadIce)
            jobs.erase (std::remove_if (jobs.begin(), jobs.end(), [] (const Job& j) { return j.type == kUploadIce; }),
                        jobs.end());
        jobs.push_back (std::move (job));
        workCondition.notify_one();
    }

    void pushFullJob (const Job& job)
    {
        std::lock_guard<std::mutex> lock (queueMutex);
        jobs.push_back (job);
        workCondition.notify_one();
    }

    // Worker loop body; returns when the thread is asked to exit.
    void workerLoop (juce::Thread& self)
    {
        sl_log_file_only ("SignalingThread started");
        for (;;)
        {
            if (self.threadShouldExit())
                return;

            Job job;
            {
                std::unique_lock<std::mutex> lock (queueMutex);
                workCondition.wait (lock, [&] { return ! jobs.empty() || self.threadShouldExit(); });
                if (self.threadShouldExit())
                    return;

                auto it = std::find_if (jobs.begin(), jobs.end(), [] (const Job& j) { return j.type == kPollForAnswer; });
                if (it == jobs.end())
                    it = jobs.begin();
                job = *it;
                jobs.erase (it);
                // Marked running before the lock goes, so a waiter never sees an empty queue and an
                // idle worker while a job has already been taken.
                jobRunning = true;
            }

            runJob (job);

            {
                std::lock_guard<std::mutex> lock (queueMutex);
                jobRunning = false;
            }
            idleCondition.notify_all();
        }
    }

    void runJob (const Job& job)
    {
        const bool known = job.type >= 1 && job.type <= 11;
        sl_log_info ("Signaling: runJob executing job " + juce::String (job.type) + " ("
                     + (known ? juce::String (jobNames[job.type]) : juce::String ("?")) + ")");

        switch (job.type)
        {
            case kCreateSession:         doCreateSession(); break;
            case kUploadOffer:           doUploadOffer (job.arg1, job.arg2); break;
            case kPollForAnswer:         doPollForListeners (job.arg1); break;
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
    }

    // Runs, on the worker, every queued job but poll jobs (the poll calls this between its requests).
    // Once the client's destruction has begun, queued jobs are left alone so that it isn't held up.
    void processPendingJobs()
    {
        while (owner.load() != nullptr)
        {
            Job job;
            {
                std::lock_guard<std::mutex> lock (queueMutex);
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
    // Posting results to the message thread. Each posted call checks the alive token first (the
    // Impl may be gone otherwise), then the owner and the callback.

    void notifyError (const juce::String& code)
    {
        post ([code] (SignalingClient& o)
              {
                  if (auto cb = o.onSignalingError)
                      cb (code);
              });
    }

    template <typename Fn>
    void post (Fn&& fn, bool fromPoll = false, uint64_t epoch = 0)
    {
        auto alive = aliveToken;
        auto* self = this;
        juce::MessageManager::callAsync ([alive, self, fromPoll, epoch, fn = std::forward<Fn> (fn)]
        {
            if (! alive->load())
                return;
            auto* o = self->owner.load();
            if (o == nullptr)
                return;
            if (fromPoll && self->pollEpoch.load() != epoch)
                return;
            fn (*o);
        });
    }

    void notifyPollError (const juce::String& code, uint64_t epoch)
    {
        post ([code] (SignalingClient& o)
              {
                  if (auto cb = o.onSignalingError)
                      cb (code);
              },
              true, epoch);
    }

    //==============================================================================
    // Session control token

    void fetchControlToken (const juce::String& studioId)
    {
        if (studioId.isEmpty())
            return;

        auto* body = new juce::DynamicObject();
        body->setProperty ("studioId", studioId);
        const juce::var holder (body);
        const auto reply = httpPost ((baseUrl + "/session/control-token").toStdString(), toJson (body),
                                     kRequestTimeoutMs, {});

        if (reply.status != 200)
        {
            sl_log_error ("Signaling: control-token failed status=" + juce::String (reply.status));
            return;
        }

        juce::var parsed;
        if (! parseJson (reply.body, parsed))
            return;
        const auto token = parsed.getProperty ("token", {}).toString();
        if (token.isEmpty())
            return;
        if (! isUsableToken (token))
        {
            sl_log_error ("Signaling: control token rejected (not printable ASCII without blanks)");
            return;
        }

        {
            std::lock_guard<std::mutex> lock (tokenMutex);
            controlToken = token;
        }
        sl_log_info ("Signaling: session control token obtained");
    }

    juce::String getControlHeader()
    {
        std::lock_guard<std::mutex> lock (tokenMutex);
        return controlToken.isNotEmpty() ? "X-Session-Token: " + controlToken : juce::String();
    }

    //==============================================================================
    // Job bodies

    juce::String sessionUrl (const juce::String& sessionId) const
    {
        return baseUrl + "/session/" + segment (sessionId);
    }

    void doUploadListenerOffer (const juce::String& sessionId, const juce::String& listenerId, const juce::String& sdp,
                                const juce::StringArray& candidates, int bufferMs)
    {
        if (! isUsableListenerId (listenerId))
        {
            sl_log_error ("Signaling: uploadListenerOffer skipped: unusable listener id '" + listenerId + "'");
            return;
        }

        const auto url = sessionUrl (sessionId) + "/listener/" + segment (listenerId) + "/offer";
        sl_log_info ("Signaling: uploadListenerOffer lid=" + listenerId + " sdp_len=" + juce::String (sdp.length())
                     + " candidates=" + juce::String (candidates.size()));

        juce::Array<juce::var> candidateArray;
        for (const auto& c : candidates)
            candidateArray.add (c);

        auto* body = new juce::DynamicObject();
        const juce::var holder (body);
        body->setProperty ("offer", sdp);
        body->setProperty ("iceCandidates", juce::var (candidateArray));
        body->setProperty ("bufferMs", bufferMs);

        const auto reply = httpPost (url.toStdString(), toJson (body), kRequestTimeoutMs, {});
        sl_log_info ("Signaling: uploadListenerOffer status=" + juce::String (reply.status));

        if (reply.status == 403)
        {
            juce::var parsed;
            if (parseJson (reply.body, parsed))
            {
                const auto code = parsed.getProperty ("error", {}).toString();
                if (code == "session_in_use" || code == "service_temporarily_unavailable")
                {
                    notifyError (code);
                    return;
                }
            }
        }

        if (reply.status != 200)
            sl_log_error ("Signaling: uploadListenerOffer failed: " + bodyText (reply.body));
    }

    void doDeleteListener (const juce::String& sessionId, const juce::String& listenerId)
    {
        if (! isUsableListenerId (listenerId))
        {
            sl_log_error ("Signaling: deleteListener skipped: unusable listener id '" + listenerId + "'");
            return;
        }
        sl_log_info ("Signaling: deleteListener lid=" + listenerId);
        httpDelete ((sessionUrl (sessionId) + "/listener/" + segment (listenerId)).toStdString(), kRequestTimeoutMs, {});
    }

    void doPauseSession (const juce::String& sessionId)
    {
        const auto reply = httpPost ((sessionUrl (sessionId) + "/pause").toStdString(), {}, kRequestTimeoutMs,
                                     getControlHeader().toStdString());
        sl_log_info ("Signaling: pauseSession status=" + juce::String (reply.status));
    }

    void doResumeSession (const juce::String& sessionId)
    {
        const auto reply = httpPost ((sessionUrl (sessionId) + "/resume").toStdString(), {}, kRequestTimeoutMs,
                                     getControlHeader().toStdString());
        sl_log_info ("Signaling: resumeSession status=" + juce::String (reply.status));
    }

    void doSessionUpdate (const juce::String& studioId, int bufferMs, const juce::String& pluginVersion,
                          const juce::String& daw)
    {
        if (studioId.isEmpty())
            return;

        auto* body = new juce::DynamicObject();
        const juce::var holder (body);
        body->setProperty ("studioId", studioId);
        body->setProperty ("bufferMs", bufferMs);
        if (pluginVersion.isNotEmpty())
            body->setProperty ("pluginVersion", pluginVersion);
        if (daw.isNotEmpty())
            body->setProperty ("daw", daw);

        httpPost ((baseUrl + "/session/update").toStdString(), toJson (body), kRequestTimeoutMs,
                  getControlHeader().toStdString());
    }

    void doCreateSession()
    {
        const auto url = baseUrl + "/session/create";
        sl_log_info ("Signaling: createSession HTTP POST " + url);
        const auto reply = httpPost (url.toStdString(), "{}", kRequestTimeoutMs, {});
        sl_log_info ("Signaling: createSession HTTP status " + juce::String (reply.status));

        const auto text = bodyText (reply.body);
        if (reply.status != 200)
        {
            sl_log_error ("Signaling: createSession failed. Status=" + juce::String (reply.status) + " body="
                          + (text.isEmpty() ? juce::String ("(empty)") : text));
            notifyError ("Failed to create session (HTTP " + juce::String (reply.status) + ")");
            return;
        }

        juce::var parsed;
        if (! parseJson (reply.body, parsed))
        {
            sl_log_error ("Signaling: createSession invalid JSON: " + text);
            notifyError ("Invalid create session response");
            return;
        }

        const auto id = parsed.getProperty ("sessionId", {}).toString();
        const auto link = parsed.getProperty ("listenUrl", {}).toString();
        if (id.isEmpty() || link.isEmpty())
        {
            sl_log_error ("Signaling: createSession missing sessionId or listenUrl in: " + text);
            notifyError ("Missing sessionId or listenUrl");
            return;
        }

        sl_log_info ("Signaling: session created id=" + id + " listenUrl=" + link);
        if (auto* o = owner.load())
        {
            o->setSession (id, link);
            sl_log_info ("Signaling: firing onSessionCreated callback");
            if (o->onSessionCreated)
                o->onSessionCreated (link);
        }
    }

    void doUploadOffer (const juce::String& sessionId, const juce::String& sdp)
    {
        sl_log_info ("Signaling: doUploadOffer() started, sessionId=" + sessionId);
        auto* body = new juce::DynamicObject();
        const juce::var holder (body);
        body->setProperty ("offer", sdp);

        const auto reply = httpPost ((sessionUrl (sessionId) + "/offer").toStdString(), toJson (body),
                                     kRequestTimeoutMs, {});
        sl_log_info ("Signaling: uploadOffer HTTP status=" + juce::String (reply.status));
        if (reply.status != 200)
        {
            const auto text = bodyText (reply.body);
            sl_log_error ("Signaling: uploadOffer failed body=" + (text.isEmpty() ? juce::String ("(empty)") : text));
            notifyError ("Failed to upload offer (HTTP " + juce::String (reply.status) + ")");
        }
    }

    void doUploadIce (const juce::String& sessionId, const juce::String& candidate)
    {
        sl_log_info ("Signaling: doUploadIce candidate='" + candidate + "'");
        auto* body = new juce::DynamicObject();
        const juce::var holder (body);
        body->setProperty ("candidate", candidate);

        const auto reply = httpPost ((sessionUrl (sessionId) + "/ice").toStdString(), toJson (body),
                                     kRequestTimeoutMs, {});
        if (reply.status != 200)
            notifyError ("Failed to upload ICE candidate");
    }

    void doDeleteSession (const juce::String& sessionId)
    {
        httpDelete (sessionUrl (sessionId).toStdString(), kRequestTimeoutMs, getControlHeader().toStdString());
    }

    //==============================================================================
    // Listener poll

    struct PollRun
    {
        uint64_t epoch = 0;
        std::string pollUrl;
        std::map<juce::String, juce::uint32> announcedAt;
        std::set<juce::String> answeredIds;
        std::set<juce::String> skippedIds;
        int backoffMs = 0;
    };

    bool pollShouldStop (const PollRun& run) const
    {
        return pollStopRequested.load() || pollEpoch.load() != run.epoch || owner.load() == nullptr;
    }

    // Waits in short slices so that a stop takes effect, and queued jobs run, within about 100 ms.
    void waitInSlices (const PollRun& run, int totalMs)
    {
        int elapsed = 0;
        int remaining = totalMs;
        while (elapsed < totalMs)
        {
            if (pollShouldStop (run))
                return;
            processPendingJobs();
            std::this_thread::sleep_for (std::chrono::milliseconds (std::min (kWaitSliceMs, remaining)));
            elapsed += kWaitSliceMs;
            remaining -= kWaitSliceMs;
        }
    }

    void doPollForListeners (const juce::String& sessionId)
    {
        sl_log_info ("Signaling: doPollForListeners() started, sessionId=" + sessionId);

        PollRun run;
        run.pollUrl = sessionUrl (sessionId).toStdString();
        pollStopRequested.exchange (false);
        immediateFirstPoll.exchange (true);
        run.epoch = pollEpoch.load();

        while (! pollShouldStop (run))
        {
            processPendingJobs();

            const auto reply = httpGet (run.pollUrl, kRequestTimeoutMs);

            if (reply.status == 403)
            {
                juce::var parsed;
                const auto code = parseJson (reply.body, parsed) ? parsed.getProperty ("error", {}).toString()
                                                                 : juce::String();
                if (code == "session_in_use")
                {
                    sl_log_error (utf8 ("Signaling: poll 403 session_in_use \xe2\x80\x94 stopping poll"));
                    if (! pollShouldStop (run))
                        notifyPollError (code, run.epoch);
                    pollStopRequested.exchange (true);
                    break;
                }
                if (code == "service_temporarily_unavailable")
                {
                    if (! pollShouldStop (run))
                        notifyPollError (code, run.epoch);
                    run.backoffMs = run.backoffMs == 0 ? 1000 : std::min (run.backoffMs * 2, kMaxBackoffMs);
                    waitInSlices (run, run.backoffMs);
                    continue;
                }
                // Any other refusal: an ordinary cycle, neither a failure nor a report.
            }
            else if (reply.status == 200)
            {
                auto* o = owner.load();
                if (! reply.body.empty())
                {
                    juce::var parsed;
                    const bool ok = parseJson (reply.body, parsed);
                    const auto listeners = ok ? parsed.getProperty ("listeners", {}) : juce::var();
                    if (listeners.getDynamicObject() != nullptr)
                        handleListeners (run, *listeners.getDynamicObject());
                    else if (o != nullptr)
                        setCounts (*o, 0, 0, 0);
                    run.backoffMs = 0;
                }
                else if (o != nullptr)
                {
                    setCounts (*o, 0, 0, 0);
                }
                if (o != nullptr)
                    o->consecutivePollFailures = 0;
            }
            else if (auto* o = owner.load())
            {
                const int n = ++o->consecutivePollFailures;
                sl_log_error ("Signaling: poll failed status=" + juce::String (reply.status) + " (" + juce::String (n)
                              + " seguidos)");
                if (n == kFailuresBeforeUnreachable && ! pollShouldStop (run))
                    notifyPollError ("network_unreachable", run.epoch);
            }

            // End of cycle.
            processPendingJobs();
            if (immediateFirstPoll.exchange (false))
            {
                sl_log_info (utf8 ("Signaling: immediate first poll \xe2\x80\x94 skipping sleep"));
                continue;
            }

            // A stopped poll must not ask its owner for anything more.
            if (pollShouldStop (run))
                break;

            int interval = kMinPollIntervalMs;
            if (auto* o = owner.load())
                if (o->getPollIntervalMs)
                    interval = o->getPollIntervalMs();
            interval = std::max (interval, kMinPollIntervalMs);
            waitInSlices (run, interval);
        }

        sl_log_info ("Signaling: doPollForListeners exited");
    }

    static void setCounts (SignalingClient& o, int registered, int answered, int notListening)
    {
        o.registeredListenerCount = registered;
        o.answeredListenerCount = answered;
        o.notListeningCount = notListening;
    }

    void handleListeners (PollRun& run, juce::DynamicObject& listeners)
    {
        std::set<juce::String> seenIds;
        int answered = 0;
        int notListening = 0;

        for (const auto& property : listeners.getProperties())
        {
            const auto id = joinSurrogatePairs (property.name.toString());
            if (! isUsableListenerId (id))
            {
                if (run.skippedIds.insert (id).second)
                    sl_log_error ("Signaling: skipping listener with unusable id '" + id + "'");
                continue;
            }

            seenIds.insert (id);
            auto* entry = property.value.getDynamicObject();
            if (entry == nullptr)
                continue;

            const bool hasOffer = static_cast<bool> (entry->getProperty ("hasOffer"));
            const bool hasAnswer = static_cast<bool> (entry->getProperty ("hasAnswer"));
            if (hasAnswer && entry->hasProperty ("listening") && ! static_cast<bool> (entry->getProperty ("listening")))
                ++notListening;

            const auto now = juce::Time::getMillisecondCounter();
            if (! hasOffer)
            {
                const auto found = run.announcedAt.find (id);
                const bool isNew = found == run.announcedAt.end();
                if (isNew || now - found->second >= kReannounceAfterMs)
                {
                    run.announcedAt[id] = now;
                    sl_log_info ((isNew ? "Signaling: new listener detected: "
                                        : "Signaling: re-announcing listener with no offer: ")
                                 + id);
                    auto* o = owner.load();
                    if (o != nullptr && o->onNewListener && ! pollShouldStop (run))
                        post ([id] (SignalingClient& c)
                              {
                                  if (auto cb = c.onNewListener)
                                      cb (id);
                              },
                              true, run.epoch);
                }
            }

            if (hasAnswer)
            {
                ++answered;
                if (run.answeredIds.insert (id).second)
                    fetchAnswer (run, id);
            }
        }

        for (auto it = run.announcedAt.begin(); it != run.announcedAt.end();)
            it = seenIds.count (it->first) == 0 ? run.announcedAt.erase (it) : std::next (it);
        for (auto it = run.answeredIds.begin(); it != run.answeredIds.end();)
            it = seenIds.count (*it) == 0 ? run.answeredIds.erase (it) : std::next (it);

        if (auto* o = owner.load())
            setCounts (*o, static_cast<int> (seenIds.size()), answered, notListening);
    }

    void fetchAnswer (PollRun& run, const juce::String& id)
    {
        const auto url = run.pollUrl + "/listener/" + segment (id).toStdString() + "/answer";
        juce::String answer;
        juce::StringArray candidates;

        processPendingJobs();
        for (int attempt = 0; attempt < kAnswerTries; ++attempt)
        {
            if (pollShouldStop (run))
                break;

            const auto reply = httpGet (url, kAnswerTimeoutMs);
            juce::var parsed;
            if (reply.status == 200 && parseJson (reply.body, parsed))
            {
                answer = joinSurrogatePairs (parsed.getProperty ("answer", {}).toString());
                if (answer.isNotEmpty())
                {
                    candidates.clear();
                    if (const auto* list = parsed.getProperty ("candidates", {}).getArray())
                        for (const auto& c : *list)
                            candidates.add (joinSurrogatePairs (c.toString()));
                    if (! candidates.isEmpty() || attempt == kAnswerTries - 1)
                        break;
                }
            }

            if (attempt < kAnswerTries - 1)
            {
                processPendingJobs();
                for (int slept = 0; slept < kAnswerRetryPauseMs && ! pollShouldStop (run); slept += kWaitSliceMs)
                    std::this_thread::sleep_for (std::chrono::milliseconds (kWaitSliceMs));
            }
        }

        if (answer.isEmpty())
        {
            run.answeredIds.erase (id);
            sl_log_error ("Signaling: answer fetch failed for " + id + utf8 (" \xe2\x80\x94 will retry on next poll"));
            return;
        }

        sl_log_info ("Signaling: answer received for listener " + id);
        auto* o = owner.load();
        if (o != nullptr && o->onListenerAnswer && ! pollShouldStop (run))
            post ([id, answer, candidates] (SignalingClient& c)
                  {
                      if (auto cb = c.onListenerAnswer)
                          cb (id, answer, candidates);
                  },
                  true, run.epoch);
    }
};

//==============================================================================
namespace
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
} // namespace

//==============================================================================
SignalingClient::SignalingClient (const juce::String& baseUrlToUse)
    : impl (std::make_unique<Impl>()), baseUrl (baseUrlToUse)
{
    sl_log_file_only ("SignalingClient created");
    impl->baseUrl = baseUrlToUse;
    impl->owner = this;
    impl->thread = std::make_unique<SignalingThread> (*impl);
    impl->thread->startThread();
}

SignalingClient::~SignalingClient()
{
    impl->pollStopRequested.exchange (true);
    impl->aliveToken->store (false);
    impl->owner = nullptr;

    if (impl->thread != nullptr)
    {
        if (impl->thread->isThreadRunning())
        {
            impl->thread->signalThreadShouldExit();
            {
                std::lock_guard<std::mutex> lock (impl->queueMutex);
                impl->workCondition.notify_all();
            }
            // A request in flight is not cut short; the Impl must outlive the worker whatever it takes.
            if (! impl->thread->waitForThreadToExit (kWorkerExitWaitMs))
                impl->thread->waitForThreadToExit (-1);
        }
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
    const auto link = baseUrl.trimCharactersAtEnd ("/") + "/listen/" + studioId;
    setSession (studioId, link);
    if (onSessionCreated)
        onSessionCreated (link);
}

void SignalingClient::fetchSessionControlToken (const juce::String& studioId)
{
    impl->fetchControlToken (studioId);
}

juce::String SignalingClient::getSessionControlHeader() const
{
    return impl->getControlHeader();
}

void SignalingClient::reset()
{
    impl->pollEpoch.fetch_add (1);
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
    impl->pushJob (kPollForAnswer, id, {});
}

void SignalingClient::stopPolling()
{
    // The epoch moves first: a poll that starts in between still sees the flag and ends.
    impl->pollEpoch.fetch_add (1);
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
    impl->pushJob (kUploadIce, id, candidate);
}

void SignalingClient::deleteSession (const juce::String& id)
{
    impl->pushJob (kDeleteSession, id, {});
}

void SignalingClient::runOnSignalingThread (std::function<void()> task)
{
    if (! task)
        return;
    {
        const juce::ScopedLock sl (impl->pendingTaskLock);
        impl->pendingTask = std::move (task);
    }
    impl->pushJob (kRunOnSignalingThread, {}, {});
}

void SignalingClient::waitForPendingJob (int timeoutMs)
{
    const auto start = juce::Time::getMillisecondCounter();
    auto elapsed = [start] { return static_cast<juce::int64> (juce::Time::getMillisecondCounter() - start); };
    if (elapsed() >= timeoutMs)
        return;

    auto idle = [this] { return impl->jobs.empty() && ! impl->jobRunning.load(); };
    for (;;)
    {
        {
            std::unique_lock<std::mutex> lock (impl->queueMutex);
            if (idle())
                return;
            if (impl->idleCondition.wait_for (lock, std::chrono::milliseconds (20), idle))
                return;
        }
        if (elapsed() >= timeoutMs)
            return;
    }
}
