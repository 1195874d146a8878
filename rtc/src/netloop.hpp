// The network thread: a GLib main loop that runs every ICE agent, DTLS session and
// timer of this library. It runs while some connection holds it and is stopped and
// joined when the last one lets go. Work is handed over through our own queue.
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
    ~NetLoop();  // stops the loop; joins its thread unless called on it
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

    struct State;

private:
    NetLoop();
    std::shared_ptr<State> mState;
    std::thread mThread;
};

}  // namespace rtc::impl
