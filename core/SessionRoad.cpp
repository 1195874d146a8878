/*
 * Runs queued tasks serially on one worker thread that is started on demand. A post queues under
 * the mutex and starts a worker if none runs; a worker that finished earlier is joined first. The
 * worker takes ordinary tasks first-in first-out and takes a delayed task only when no ordinary
 * one waits. It ends and sets workerDone once both lists are empty. drain() sets the draining and
 * aborting flags, drops delayed tasks, joins the worker, runs leftovers on its own thread and then
 * clears the flags.
 */
#include "core/SessionRoad.h"

#include "core/Log.h"
#include "core/ThreadStart.h"

#include <algorithm>
#include <exception>

SessionRoad::~SessionRoad()
{
    drain();
}

bool SessionRoad::post (Task task)
{
    return queue (std::move (task), Clock::now(), false);
}

bool SessionRoad::postDelayed (Task task, int delayMs)
{
    // A negative delay becomes zero: such a task is due at once but still waits behind every
    // ordinary task.
    return queue (std::move (task), Clock::now() + std::chrono::milliseconds (std::max (0, delayMs)), true);
}

bool SessionRoad::queue (Task task, Clock::time_point due, bool delayed)
{
    std::lock_guard<std::mutex> lock (mutex);
    // An empty task is refused without queuing anything.
    if (draining || ! task)
        return false;

    if (delayed)
        delayedTasks.emplace_back (due, std::move (task));
    else
        tasks.push_back (std::move (task));
    // On a failed start the task stays queued, for restart(), a later post or drain().
    if (! startWorkerLocked())
        return false;
    wake.notify_one();
    return true;
}

bool SessionRoad::startWorkerLocked()
{
    // A worker that ran out of work returns right after saying so, without the lock: joining it
    // here is quick.
    if (started && workerDone)
    {
        worker.join();
        started = false;
    }
    if (started)
        return true;

    // Cleared before starting, so the new worker's state does not carry the old worker's "done".
    workerDone = false;
    const auto failure = tv::startThread (worker, "TorvelVeyRoad", [this] { run(); });
    if (! failure.empty())
    {
        sl_log_error ("Session: the session thread could not start: " + juce::String (failure));
        return false;
    }
    started = true;
    return true;
}

bool SessionRoad::restart()
{
    std::lock_guard<std::mutex> lock (mutex);
    if (draining)
        return false;
    if (tasks.empty() && delayedTasks.empty())
        return true;
    if (! startWorkerLocked())
        return false;
    wake.notify_one();
    return true;
}

void SessionRoad::dropDelayed()
{
    std::lock_guard<std::mutex> lock (mutex);
    delayedTasks.clear();
    // Wakes a worker waiting on a delayed deadline: it finds the list empty and ends.
    wake.notify_one();
}

void SessionRoad::drain()
{
    {
        std::lock_guard<std::mutex> lock (mutex);
        draining = true;
        aborting = true;
        delayedTasks.clear();
        wake.notify_one();
    }
    // The worker still empties the ordinary queue before it sees draining, so queued tasks run
    // before the join returns.
    if (worker.joinable())
        worker.join();

    // Whatever no worker could run (every start was refused) runs here.
    for (;;)
    {
        Task task;
        {
            std::lock_guard<std::mutex> lock (mutex);
            if (tasks.empty())
                break;
            task = std::move (tasks.front());
            tasks.pop_front();
        }
        // Run outside the lock, so a task that posts gets false instead of a deadlock.
        runGuarded (task);
    }

    std::lock_guard<std::mutex> lock (mutex);
    draining = false;
    aborting = false;
    // The worker has been joined or was never started; the next start resets workerDone itself.
    started = false;
}

void SessionRoad::run()
{
    for (;;)
    {
        Task task;
        {
            std::unique_lock<std::mutex> lock (mutex);
            for (;;)
            {
                if (! tasks.empty())
                {
                    task = std::move (tasks.front());
                    tasks.pop_front();
                    break;
                }
                // Tested after the ordinary queue, so draining stops the worker only once that
                // queue is empty.
                if (draining)
                    return;
                if (delayedTasks.empty())
                {
                    // Set under the lock, so the next startWorkerLocked sees it and joins this
                    // thread.
                    workerDone = true;
                    return;
                }
                // On equal due times, min_element picks the earlier entry, which is the one posted
                // first.
                auto next = std::min_element (delayedTasks.begin(), delayedTasks.end(),
                                              [] (const auto& a, const auto& b) { return a.first < b.first; });
                if (next->first <= Clock::now())
                {
                    task = std::move (next->second);
                    delayedTasks.erase (next);
                    break;
                }
                // A post, dropDelayed, drain or a spurious wake can end the wait early; the loop
                // checks everything again.
                wake.wait_until (lock, next->first);
            }
        }

        // Outside the lock, so the task may post further tasks.
        runGuarded (task);
    }
}

void SessionRoad::runGuarded (const Task& task)
{
    // An exception leaving a std::thread's function would call std::terminate; catching it here
    // keeps the worker running the next task.
    try
    {
        task();
    }
    catch (const std::exception& e)
    {
        sl_log_error ("Session: a session task threw: " + juce::String (e.what()));
    }
    catch (...)
    {
        sl_log_error ("Session: a session task threw");
    }
}
