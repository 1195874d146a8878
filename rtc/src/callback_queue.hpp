// Runs one connection's user callbacks one at a time, in order, on a thread of its own
// ("rtc-callbacks"), which it owns and joins.
#pragma once

#include <functional>
#include <memory>

namespace rtc::impl {

class CallbackQueue {
public:
    CallbackQueue();  // throws std::runtime_error (logged) when its thread cannot start
    ~CallbackQueue();  // stop()
    CallbackQueue(const CallbackQueue&) = delete;
    CallbackQueue& operator=(const CallbackQueue&) = delete;

    void post(std::function<void()> callback);  // dropped once stopped
    // Drops what is queued and waits for a callback in flight; afterwards nothing runs.
    // Called from a callback of this queue, it returns at once and the callback in
    // flight is the last one.
    void stop();
    bool onQueueThread() const;

private:
    struct State;
    std::shared_ptr<State> mState;
};

}  // namespace rtc::impl
