// The session thread's queue: tasks run one at a time in the order posted, delayed ones only while
// nothing else waits; draining runs what is queued and drops what is delayed; the thread ends once
// it has nothing left and the next post starts another; a task no thread could be started for is kept.

#include "core/SessionRoad.h"
#include "RefusedThreadStarts.h"
#include "ThreadsNamed.h"

#include <gtest/gtest.h>

#include <atomic>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
struct Trace
{
    std::mutex mutex;
    std::vector<std::string> steps;
    void add (const std::string& s)
    {
        std::lock_guard<std::mutex> lock (mutex);
        steps.push_back (s);
    }
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> lock (mutex);
        return steps;
    }
};

bool waitFor (const std::function<bool()>& done, int timeoutMs)
{
    for (int waited = 0; ! done() && waited < timeoutMs; waited += 10)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    return done();
}
} // namespace

TEST (SessionRoad, RunsTasksInOrderAndDelayedOnesOnlyWhenNothingElseWaits)
{
    Trace trace;
    SessionRoad road;
    ASSERT_TRUE (road.postDelayed ([&] { trace.add ("delayed"); }, 0));
    ASSERT_TRUE (road.post ([&]
                            {
                                std::this_thread::sleep_for (std::chrono::milliseconds (150));
                                trace.add ("a");
                            }));
    ASSERT_TRUE (road.post ([&] { trace.add ("b"); }));
    ASSERT_TRUE (road.post ([&] { throw std::runtime_error ("boom"); }));
    ASSERT_TRUE (road.post ([&] { trace.add ("c"); }));
    ASSERT_TRUE (waitFor ([&] { return trace.get().size() == 4; }, 5000));
    // The delayed task may go first (it was due before the others came) or after them, never between.
    auto steps = trace.get();
    if (steps.front() == "delayed")
        steps.erase (steps.begin());
    else
        steps.pop_back();
    EXPECT_EQ (steps, (std::vector<std::string> { "a", "b", "c" }));
}

TEST (SessionRoad, DrainRunsWhatIsQueuedDropsWhatIsDelayedAndAllowsALaterPost)
{
    Trace trace;
    SessionRoad road;
    const auto* abort = road.abortFlag();
    ASSERT_TRUE (road.post ([&]
                            {
                                std::this_thread::sleep_for (std::chrono::milliseconds (100));
                                trace.add (abort->load() ? "first, aborting" : "first");
                            }));
    ASSERT_TRUE (road.post ([&] { trace.add ("second"); }));
    ASSERT_TRUE (road.postDelayed ([&] { trace.add ("delayed"); }, 60000));
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    road.drain();
    EXPECT_EQ (trace.get(), (std::vector<std::string> { "first, aborting", "second" }));
    EXPECT_FALSE (abort->load());
    EXPECT_EQ (tvtest::threadsNamed ("TorvelVeyRoad"), 0);

    ASSERT_TRUE (road.post ([&] { trace.add ("after"); }));
    ASSERT_TRUE (waitFor ([&] { return trace.get().size() == 3; }, 5000));
}

TEST (SessionRoad, TheThreadEndsWithItsWorkAndTheNextPostStartsAnother)
{
    Trace trace;
    SessionRoad road;
    EXPECT_EQ (tvtest::threadsNamed ("TorvelVeyRoad"), 0) << "no thread before the first post";
    ASSERT_TRUE (road.post ([&] { trace.add ("one"); }));
    ASSERT_TRUE (waitFor ([&] { return trace.get().size() == 1 && tvtest::threadsNamed ("TorvelVeyRoad") == 0; }, 5000));

    // A task that posts a delayed follow-up keeps the thread until that has run. The count is read
    // before the trace: while the follow-up has still not run after it, the thread must have been there.
    std::atomic<bool> posted { false };
    ASSERT_TRUE (road.post ([&] { road.postDelayed ([&] { trace.add ("follow-up"); }, 1000); posted = true; }));
    ASSERT_TRUE (waitFor ([&] { return posted.load(); }, 5000));
    const int threads = tvtest::threadsNamed ("TorvelVeyRoad");
    if (trace.get().size() == 1)
        EXPECT_EQ (threads, 1) << "the thread waits for its delayed follow-up";
    ASSERT_TRUE (waitFor ([&] { return trace.get().size() == 2 && tvtest::threadsNamed ("TorvelVeyRoad") == 0; }, 5000));
    EXPECT_EQ (trace.get().back(), "follow-up");
}

// A refused thread start keeps the task: restart() runs it once a thread can start, and a drain runs
// what no thread ran on the draining thread itself, in order.
TEST (SessionRoad, ATaskNoThreadCouldRunIsKeptForALaterThreadOrTheDrain)
{
    for (const bool drainFirst : { false, true })
    {
        SCOPED_TRACE (drainFirst ? "drained" : "restarted");
        Trace trace;
        SessionRoad road;
        {
            tvtest::RefusedThreadStarts refused;
            ASSERT_TRUE (refused.isActive());
            EXPECT_FALSE (road.post ([&] { trace.add ("one"); }));
            EXPECT_FALSE (road.post ([&] { trace.add ("two"); }));
            EXPECT_FALSE (road.restart());
        }
        EXPECT_TRUE (trace.get().empty());
        if (drainFirst)
        {
            road.drain();
            EXPECT_EQ (trace.get(), (std::vector<std::string> { "one", "two" }));
        }
        else
        {
            EXPECT_TRUE (road.restart());
            ASSERT_TRUE (waitFor ([&] { return trace.get().size() == 2; }, 5000));
            EXPECT_EQ (trace.get(), (std::vector<std::string> { "one", "two" }));
        }
    }
}
