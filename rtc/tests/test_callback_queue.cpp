// The per-connection callback thread: order, and stop() waiting for a callback in flight.
#include "callback_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using rtc::impl::CallbackQueue;

TEST(CallbackQueue, RunsInOrderOneAtATime) {
    CallbackQueue q;
    std::vector<int> seen;
    std::atomic<int> running{0}, maxRunning{0};
    std::atomic<int> done{0};
    for (int i = 0; i < 200; ++i) {
        q.post([&, i] {
            int r = ++running;
            int m = maxRunning.load();
            // Raises maxRunning to r if r is larger; a failed compare_exchange_weak reloads m, so
            // the loop ends once maxRunning is at least r.
            while (r > m && !maxRunning.compare_exchange_weak(m, r)) {}
            seen.push_back(i);
            --running;
            ++done;
        });
    }
    while (done.load() < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    q.stop();
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[size_t(i)], i);
    // A peak of 1 means no two callbacks ever overlapped on the queue's thread.
    EXPECT_EQ(maxRunning.load(), 1);
}

TEST(CallbackQueue, StopWaitsForCallbackInFlightAndDropsTheRest) {
    for (int round = 0; round < 20; ++round) {
        CallbackQueue q;
        std::atomic<bool> stopped{false};
        std::atomic<int> afterStop{0};
        std::atomic<int> started{0};
        for (int i = 0; i < 50; ++i) {
            q.post([&] {
                ++started;
                // Long enough that the 50 cannot all have run before stop(), even on a
                // loaded machine.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                if (stopped.load()) ++afterStop;
            });
        }
        // The wait grows by 100 µs a round, from 0 to 1.9 ms, so stop() meets the queue at
        // different points of its 2 ms callbacks.
        std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
        q.stop();
        // Set only after stop() returned: a callback that sees it ran after stop() had returned.
        stopped = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(afterStop.load(), 0) << "round " << round;
        // Fewer than 50 started: the callbacks still queued at stop() were dropped, not run.
        EXPECT_LT(started.load(), 50);
        // A callback posted after stop() must never run.
        q.post([&] { ++afterStop; });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(afterStop.load(), 0);
    }
}

TEST(CallbackQueue, StopFromInsideACallbackDoesNotDeadlock) {
    auto q = std::make_unique<CallbackQueue>();
    std::atomic<bool> ran{false}, second{false};
    CallbackQueue* raw = q.get();
    q->post([&] {
        // stop() called on the queue's own thread must not wait for that thread's end, or it would
        // wait on itself.
        raw->stop();
        ran = true;
    });
    q->post([&] { second = true; });
    while (!ran.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    q->stop();  // from outside too: waits for the thread's end
    EXPECT_FALSE(second.load());
    q.reset();
}

TEST(CallbackQueue, ConcurrentStopsBothWait) {
    CallbackQueue q;
    std::atomic<bool> inFlight{false}, finished{false};
    q.post([&] {
        inFlight = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished = true;
    });
    while (!inFlight.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<bool> sawUnfinished{false};
    // The two stop() calls race; each must return only after the 50 ms callback has finished.
    std::thread t1([&] {
        q.stop();
        if (!finished.load()) sawUnfinished = true;
    });
    std::thread t2([&] {
        q.stop();
        if (!finished.load()) sawUnfinished = true;
    });
    t1.join();
    t2.join();
    EXPECT_FALSE(sawUnfinished.load());
}
