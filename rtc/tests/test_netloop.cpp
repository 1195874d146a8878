// The network thread's life: started by the first user, stopped and joined when the
// last one lets go, however quickly that happens.
#include "netloop.hpp"

#include <gtest/gtest.h>

#include <atomic>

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
