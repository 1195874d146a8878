#pragma once

// A serial worker for the network side of starting and stopping a session: one thread,
// "TorvelVeyRoad", runs the posted tasks one at a time in the order they were posted, so a
// session's DELETE has finished (or timed out) before the next session's first request goes out.
// Delayed tasks (checks that may wait) run only while no ordinary task waits.
//
// Threads: the owner's thread (the message thread) posts and drains; the worker runs the tasks and
// may post further tasks itself. Owns the worker, which starts at a post, ends once nothing is left
// to do (so no thread of ours stays behind a stopped session), and is joined by the next post,
// drain() or the destructor. A worker that can't be started is logged and its task fails
// (post returns false); the next post tries again.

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

    // Queues the task; false (the task dropped) once closed or when the worker can't be started.
    bool post (Task task);
    bool postDelayed (Task task, int delayMs);

    // Sets the abort flag, lets the queued tasks run (delayed ones are dropped) and joins the worker.
    // Posts made meanwhile fail; a later post starts a new worker.
    void drain();

    // Set while drain() runs: requests that need not finish (a check of a session about to be
    // dropped) watch it.
    const std::atomic<bool>* abortFlag() const { return &aborting; }

private:
    using Clock = std::chrono::steady_clock;

    bool queue (Task task, Clock::time_point due, bool delayed);
    void run();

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
