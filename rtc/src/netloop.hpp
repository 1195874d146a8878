// The network thread ("rtc-network"): a GLib main loop that runs every ICE agent, DTLS
// session and timer of this library. It runs while some connection holds it and is
// stopped when the last one lets go. Work is handed over through our own queue.
//
// Asynchronous closes (libnice releasing TURN allocations, freeing its sockets) hold
// the loop: after its last user has gone it keeps running until they have finished or
// the close time-out has passed. The user that lets go does not wait for that: the
// thread is then handed to this library. The next user takes such a loop over (it
// runs on) or joins it once past its closes; at the latest it is joined when the
// library is unloaded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

typedef struct _GMainContext GMainContext;

namespace rtc::impl {

class NetLoop {
public:
    // The running loop, or a new one when none runs.
    static std::shared_ptr<NetLoop> acquire();
    // Stops the loop; joins its thread unless called on it or a close still holds it.
    ~NetLoop();
    NetLoop(const NetLoop&) = delete;
    NetLoop& operator=(const NetLoop&) = delete;

    GMainContext* context() const;
    bool onLoopThread() const;

    void post(std::function<void()> task);
    // Runs `task` on the loop thread and waits for it (inline when already there).
    void runSync(const std::function<void()>& task);

    // Loop thread only. One-shot timer; returns an id for cancelTimer (0 = none).
    unsigned addTimer(unsigned ms, std::function<void()> task);
    void cancelTimer(unsigned& id);

    // Loop thread only. Keeps the loop alive for an asynchronous close until
    // releaseCloseHold(token) runs (on the loop thread) or the close time-out passes.
    // `done` runs on the loop thread in either case: when the hold is released, or
    // when the loop ends without that.
    void* takeCloseHold(std::function<void()> done = {});
    static void releaseCloseHold(void* token);

    static constexpr unsigned kCloseTimeoutMs = 2000;

    struct State;

private:
    NetLoop();
    NetLoop(std::shared_ptr<State> state, std::thread thread);  // takes over a stopping loop
    std::shared_ptr<State> mState;
    std::thread mThread;
};

}  // namespace rtc::impl
