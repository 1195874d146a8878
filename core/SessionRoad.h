#pragma once

// A serial worker for the network side of starting and stopping a session: one thread,
// "TorvelVeyRoad", runs the posted tasks one at a time in the order they were posted, so a
// session's DELETE has finished (or timed out) before the next session's first request goes out.
// Delayed tasks (checks that may wait) run only while no ordinary task waits.
//
// Threads: the owner's thread (the message thread) posts and drains; the worker runs the tasks and
// may post further tasks itself. Owns the worker, which starts at a post, ends once nothing is left
// to do (so no thread of ours stays behind a stopped session), and is joined by the next post,
// drain() or the destructor. A worker that can't be started is logged and post returns false, but
// the task stays queued: the next post or restart() that starts a worker runs it first, and drain()
// runs it on the draining thread at the latest, so a session's DELETE is never lost to a refused
// thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class SessionRoad
{
public:
    using Task = std::function<void()>;

    SessionRoad() = default;
    ~SessionRoad();

    SessionRoad (const SessionRoad&) = delete;
    SessionRoad& operator= (const SessionRoad&) = delete;

    // Queues the task. False while draining (the task dropped) or when no worker could be started
    // (the task kept; see above).
    bool post (Task task);
    bool postDelayed (Task task, int delayMs);

    // Tries again to start a worker for tasks left queued by a refused start. True once a worker runs
    // or nothing waits.
    bool restart();

    // Drops the delayed tasks (checks tied to a session that has just been stopped), so the worker
    // does not stay for them.
    void dropDelayed();

    // Sets the abort flag, lets the queued tasks run (delayed ones are dropped) and joins the worker;
    // tasks no worker could run are run here, on the calling thread. Posts made meanwhile fail; a
    // later post starts a new worker.
    void drain();

    // Set while drain() runs: requests that need not finish (a check of a session about to be
    // dropped) watch it.
    const std::atomic<bool>* abortFlag() const { return &aborting; }

private:
    using Clock = std::chrono::steady_clock;

    bool queue (Task task, Clock::time_point due, bool delayed);
    bool startWorkerLocked(); // with `mutex` held
    void run();
    static void runGuarded (const Task& task);

    std::mutex mutex; // guards everything below but `aborting`
    std::condition_variable wake;
    std::deque<Task> tasks;
    std::vector<std::pair<Clock::time_point, Task>> delayedTasks;
    bool draining = false;
    bool started = false;    // a worker was started and has not been joined
    bool workerDone = false; // that worker found nothing more to do and has ended (or is ending)
    std::thread worker;
    std::atomic<bool> aborting { false };
};
