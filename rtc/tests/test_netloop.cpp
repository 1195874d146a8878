// The network thread's life: started by the first user, stopped and joined when the
// last one lets go, however quickly that happens.
#include "netloop.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using rtc::impl::NetLoop;

TEST(NetLoop, CreatedAndDroppedAtOnceManyTimes) {
    // The stop must not be lost when it comes before the loop thread is running
    // (seen as a destructor that never returned).
    std::atomic<int> ran{0};
    for (int round = 0; round < 500; ++round) {
        auto loop = NetLoop::acquire();
        if (round % 3 == 1) loop->post([&ran] { ++ran; });
        if (round % 3 == 2) loop->runSync([&ran] { ++ran; });
        loop.reset();
    }
    EXPECT_GE(ran.load(), 500 / 3);
}

TEST(NetLoop, DroppedFromItsOwnThread) {
    // The last reference can go inside a task (a connection released by a timer).
    auto loop = NetLoop::acquire();
    std::atomic<bool> done{false};
    auto* raw = new std::shared_ptr<NetLoop>(loop);
    loop->post([raw, &done] {
        delete raw;
        done = true;
    });
    loop.reset();
    for (int i = 0; i < 500 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(done.load());
}

namespace {
pid_t loopThreadOf(const std::shared_ptr<NetLoop>& loop) {  // a kernel id: never reused soon
    pid_t id = 0;
    loop->runSync([&id] { id = gettid(); });
    return id;
}
}  // namespace

TEST(NetLoop, CloseInProgressKeepsTheLoopWithoutHoldingItsLastUser) {
    // libnice's asynchronous close needs the loop after the last connection has gone;
    // the one letting go must not wait for it, and the next user gets the same loop.
    auto loop = NetLoop::acquire();
    void* hold = nullptr;
    std::atomic<int> done{0};
    loop->runSync([&] { hold = loop->takeCloseHold([&done] { ++done; }); });
    const auto thread = loopThreadOf(loop);
    const auto start = std::chrono::steady_clock::now();
    loop.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(NetLoop::kCloseTimeoutMs / 2))
        << "the last user waited for a close";
    loop = NetLoop::acquire();
    EXPECT_EQ(loopThreadOf(loop), thread) << "a loop that is still closing is taken over";
    std::atomic<bool> ran{false};
    loop->post([&ran] { ran = true; });
    EXPECT_EQ(done.load(), 0);
    loop->runSync([hold] { NetLoop::releaseCloseHold(hold); });
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(done.load(), 1);
    loop.reset();
}

TEST(NetLoop, CloseThatNeverFinishesEndsWithTheCloseTimeOut) {
    // What waits for the close (a TLS tunnel carrying it) is let go all the same.
    auto loop = NetLoop::acquire();
    std::atomic<bool> done{false};
    loop->runSync([&] { loop->takeCloseHold([&done] { done = true; }); });  // never released
    const auto thread = loopThreadOf(loop);
    loop.reset();
    EXPECT_FALSE(done.load());
    const auto task = "/proc/self/task/" + std::to_string(thread);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(NetLoop::kCloseTimeoutMs + 15000);
    while ((!done.load() || ::access(task.c_str(), F_OK) == 0) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done.load());
    EXPECT_NE(::access(task.c_str(), F_OK), 0) << "the loop thread ended after the close time-out";
    loop = NetLoop::acquire();
    EXPECT_NE(loopThreadOf(loop), thread) << "the loop ended after the close time-out";
}

TEST(NetLoop, TakenOverWhileStoppingManyTimes) {
    // The next user may come at any point of a stop that waits for a close; work it
    // hands over is never lost (runSync would not return).
    std::atomic<int> ran{0};
    for (int round = 0; round < 300; ++round) {
        auto loop = NetLoop::acquire();
        void* hold = nullptr;
        loop->runSync([&] { hold = loop->takeCloseHold(); });
        loop->post([hold] { NetLoop::releaseCloseHold(hold); });  // before or after the stop
        loop.reset();
        loop = NetLoop::acquire();
        loop->runSync([&ran] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 300);
}
