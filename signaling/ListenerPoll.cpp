// The listener poll: the body of the poll job, on the worker "SignalingHTTP". It asks the service for
// the session's listeners again and again, announces those that need an offer, fetches answers, and
// runs the other queued jobs between its own requests. Holds no lock while it requests or waits.

#include "signaling/SignalingClientImpl.h"

#include "core/Log.h"

#include <thread>

using namespace tv::sig;

namespace
{
// Time-out of a single answer request; fetchAnswer makes up to kAnswerTries of them, pausing
// kAnswerRetryPauseMs between tries.
constexpr int kAnswerTimeoutMs = 2000;
constexpr int kAnswerTries = 3;
constexpr int kAnswerRetryPauseMs = 500;
constexpr int kWaitSliceMs = 100;
// Floor on the pause between polls, applied even when the owner's getPollIntervalMs asks for less.
constexpr int kMinPollIntervalMs = 1000;
// Caps the doubling back-off after service_temporarily_unavailable: 1, 2, 4, 8, 16 s, then 30 s
// for every later refusal.
constexpr int kMaxBackoffMs = 30000;
// A listener still without an offer is announced again once this long has passed since its last
// announcement.
constexpr juce::uint32 kReannounceAfterMs = 15000;
// Only the failure that brings the run of failures to exactly three reports network_unreachable;
// later ones stay quiet until a 200 resets the count.
constexpr int kFailuresBeforeUnreachable = 3;
// Cycles in which the answer to a replaced offer is looked for before the poll waits for the next offer.
constexpr int kStaleAnswerFetches = 90;

void setCounts (SignalingClient& o, int registered, int answered, int notListening)
{
    o.registeredListenerCount = registered;
    o.answeredListenerCount = answered;
    o.notListeningCount = notListening;
}
} // namespace

// Three things end a run: an explicit stop, a newer session epoch from reset() or stopPolling(),
// or the destructor clearing owner.
bool SignalingClient::Impl::pollShouldStop (const PollRun& run) const
{
    return pollStopRequested.load() || sessionEpoch.load() != run.epoch || owner.load() == nullptr;
}

// Posted with the run's epoch, so the message thread skips the callback if the session has moved
// on by then.
void SignalingClient::Impl::notifyPollError (const juce::String& code, uint64_t epoch)
{
    post ([code] (SignalingClient& o)
          {
              if (auto cb = o.onSignalingError)
                  cb (code);
          },
          epoch);
}

// Waits in short slices so that a stop takes effect, and queued jobs run, within about 100 ms.
void SignalingClient::Impl::waitInSlices (const PollRun& run, int totalMs)
{
    // elapsed counts slices, not measured time, so the time queued jobs take between slices adds
    // to the total; a 250 ms wait sleeps 100, 100, then 50 ms.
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

void SignalingClient::Impl::doPollForListeners (const juce::String& sessionId, uint64_t epoch)
{
    sl_log_info ("Signaling: doPollForListeners() started, sessionId=" + logSafe (sessionId));

    // Queued before the last stop or reset: that session is over, and a newer poll may be queued.
    if (epoch != sessionEpoch.load())
    {
        sl_log_info ("Signaling: doPollForListeners exited");
        return;
    }

    PollRun run;
    run.epoch = epoch;
    // An empty base ends the run before any poll state is reset.
    const auto base = sessionUrl (sessionId, "doPollForListeners");
    if (base.isEmpty())
    {
        sl_log_info ("Signaling: doPollForListeners exited");
        return;
    }
    run.pollUrl = base.toStdString();
    // A stop that lands after the epoch test above still ends the run: pollShouldStop compares epochs.
    pollStopRequested.exchange (false);
    // Makes the first cycle skip its sleep; the exchange at the end of that cycle consumes it.
    immediateFirstPoll.exchange (true);
    // handleListeners erases from offersStored to restart the answer search, so entries from an
    // earlier run are dropped here.
    offersStored.clear();

    while (! pollShouldStop (run))
    {
        // Queued jobs run before each request, not only during waits.
        processPendingJobs();

        const auto reply = get (run.pollUrl, kRequestTimeoutMs);

        // An unparsable 403 body gives an empty code and falls through as an ordinary cycle.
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
                // The flag ends this run; the next poll job clears it again at its start.
                pollStopRequested.exchange (true);
                break;
            }
            if (code == "service_temporarily_unavailable")
            {
                if (! pollShouldStop (run))
                    notifyPollError (code, run.epoch);
                // A 403 is neither a success nor a failure here, so it neither resets
                // consecutivePollFailures nor counts toward network_unreachable.
                run.backoffMs = run.backoffMs == 0 ? 1000 : std::min (run.backoffMs * 2, kMaxBackoffMs);
                waitInSlices (run, run.backoffMs);
                // continue also skips the end-of-cycle jobs and the first-poll shortcut.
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
                // Unparsable JSON or a missing or non-object listeners field counts as zero
                // listeners, yet any non-empty 200 body clears the back-off.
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
            // Non-200, non-403 replies count as failures only while an owner exists to hold the
            // counter.
            const int n = ++o->consecutivePollFailures;
            sl_log_error ("Signaling: poll failed status=" + juce::String (reply.status) + " (" + juce::String (n)
                          + " seguidos)");
            if (n == kFailuresBeforeUnreachable && ! pollShouldStop (run))
                notifyPollError ("network_unreachable", run.epoch);
        }

        // End of cycle.
        processPendingJobs();
        // The first cycle goes straight into a second request without waiting.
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
        // The floor holds even if the owner returns zero or a negative value.
        interval = std::max (interval, kMinPollIntervalMs);
        waitInSlices (run, interval);
    }

    sl_log_info ("Signaling: doPollForListeners exited");
}

// Walks the listener map once, then prunes per-listener state for ids missing from this reply, so
// a listener that leaves and comes back is treated as new.
void SignalingClient::Impl::handleListeners (PollRun& run, juce::DynamicObject& listeners)
{
    std::set<juce::String> seenIds;
    int answered = 0;
    int notListening = 0;

    for (const auto& property : listeners.getProperties())
    {
        // Ids are normalized before the usability test; an unusable id is logged once per run
        // through skippedIds and not counted.
        const auto id = joinSurrogatePairs (property.name.toString());
        if (! isUsableId (id))
        {
            if (run.skippedIds.insert (id).second)
                sl_log_error ("Signaling: skipping listener with unusable id '" + logSafe (id) + "'");
            continue;
        }

        // Recorded even if its entry isn't an object, so its state survives the pruning below.
        seenIds.insert (id);
        auto* entry = property.value.getDynamicObject();
        if (entry == nullptr)
            continue;

        const bool hasOffer = static_cast<bool> (entry->getProperty ("hasOffer"));
        const bool hasAnswer = static_cast<bool> (entry->getProperty ("hasAnswer"));
        // Counted only when an answer exists and listening is present and false; a missing field
        // counts as listening.
        if (hasAnswer && entry->hasProperty ("listening") && ! static_cast<bool> (entry->getProperty ("listening")))
            ++notListening;

        // The counter is unsigned, so now minus an older stamp stays right across its wrap.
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
                             + logSafe (id));
                auto* o = owner.load();
                // Nothing is posted without a callback, though the timestamp is still updated, so
                // the next announcement waits kReannounceAfterMs.
                if (o != nullptr && o->onNewListener && ! pollShouldStop (run))
                    post ([id] (SignalingClient& c)
                          {
                              if (auto cb = c.onNewListener)
                                  cb (id);
                          },
                          run.epoch);
            }
        }

        // A new offer replaced the one whose answer was delivered: look for the answer to it.
        if (offersStored.erase (id) != 0)
        {
            // Forgetting the id lets the hasAnswer branch below fetch again in this same cycle.
            run.answeredIds.erase (id);
            run.staleAnswerFetches.erase (id);
        }

        if (hasAnswer)
        {
            ++answered;
            // insert fails for an id already fetched, so each answer is fetched once until
            // something erases the id.
            if (run.answeredIds.insert (id).second)
                fetchAnswer (run, id);
        }
    }

    // Prunes state for ids this reply no longer lists.
    for (auto it = run.announcedAt.begin(); it != run.announcedAt.end();)
        it = seenIds.count (it->first) == 0 ? run.announcedAt.erase (it) : std::next (it);
    for (auto it = run.answeredIds.begin(); it != run.answeredIds.end();)
        it = seenIds.count (*it) == 0 ? run.answeredIds.erase (it) : std::next (it);
    for (auto it = run.deliveredAnswers.begin(); it != run.deliveredAnswers.end();)
        it = seenIds.count (it->first) == 0 ? run.deliveredAnswers.erase (it) : std::next (it);
    for (auto it = run.staleAnswerFetches.begin(); it != run.staleAnswerFetches.end();)
        it = seenIds.count (it->first) == 0 ? run.staleAnswerFetches.erase (it) : std::next (it);

    if (auto* o = owner.load())
        setCounts (*o, static_cast<int> (seenIds.size()), answered, notListening);
}

// Keeps the answer from the last 200 reply that parsed; a later non-200 try leaves an earlier
// answer in place.
void SignalingClient::Impl::fetchAnswer (PollRun& run, const juce::String& id)
{
    const auto url = run.pollUrl + "/listener/" + segment (id).toStdString() + "/answer";
    juce::String answer;
    juce::StringArray candidates;

    processPendingJobs();
    for (int attempt = 0; attempt < kAnswerTries; ++attempt)
    {
        if (pollShouldStop (run))
            break;

        const auto reply = get (url, kAnswerTimeoutMs);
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
                // An answer without candidates is tried again in case they arrive, but taken as it
                // is on the last try.
                if (! candidates.isEmpty() || attempt == kAnswerTries - 1)
                    break;
            }
        }

        if (attempt < kAnswerTries - 1)
        {
            processPendingJobs();
            // The pause ends early once the run should stop.
            for (int slept = 0; slept < kAnswerRetryPauseMs && ! pollShouldStop (run); slept += kWaitSliceMs)
                std::this_thread::sleep_for (std::chrono::milliseconds (kWaitSliceMs));
        }
    }

    if (answer.isEmpty())
    {
        // Erasing the id lets the next cycle retry, since the listener still reports hasAnswer.
        run.answeredIds.erase (id);
        sl_log_error ("Signaling: answer fetch failed for " + logSafe (id) + utf8 (" \xe2\x80\x94 will retry on next poll"));
        return;
    }

    const auto delivered = run.deliveredAnswers.find (id);
    if (delivered != run.deliveredAnswers.end() && delivered->second == answer)
    {
        // Still the answer to the replaced offer: asked again next cycle until the listener answers
        // anew, for a while; a later offer for the listener starts the search again.
        if (++run.staleAnswerFetches[id] < kStaleAnswerFetches)
            run.answeredIds.erase (id);
        return;
    }
    // Remembered so a later fetch returning the same text is seen as stale.
    run.deliveredAnswers[id] = answer;
    run.staleAnswerFetches.erase (id);

    sl_log_info ("Signaling: answer received for listener " + logSafe (id));
    auto* o = owner.load();
    if (o != nullptr && o->onListenerAnswer && ! pollShouldStop (run))
        post ([id, answer, candidates] (SignalingClient& c)
              {
                  if (auto cb = c.onListenerAnswer)
                      cb (id, answer, candidates);
              },
              run.epoch);
}
