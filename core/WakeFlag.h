#pragma once

#include <atomic>
#include <cstdint>

#if defined(__APPLE__)
#include <dispatch/dispatch.h>
#endif

namespace tv
{
// Lets one sleeping thread be woken by any other, the host's real-time audio thread included.
// Threads: the owner (one thread) calls arm, sleepFor and disarm; any thread calls wake.
// wake() is one load when nobody sleeps, and otherwise one exchange plus one kernel wake (a futex
// wake on Linux): it never blocks, takes no lock and allocates nothing.
//
// The owner's protocol, which can't miss a wake: arm(); then look again at whatever it waits for
// (with a sequentially consistent load) and disarm() if it is already there; else sleepFor(). A
// waker makes its change visible with a sequentially consistent store before it calls wake().
class WakeFlag
{
public:
    WakeFlag();
    ~WakeFlag();

    WakeFlag (const WakeFlag&) = delete;
    WakeFlag& operator= (const WakeFlag&) = delete;

    // Owner: announces that it is about to sleep.
    void arm() { word.store (1, std::memory_order_seq_cst); }
    // Owner: calls the sleep off.
    void disarm() { word.store (0, std::memory_order_relaxed); }
    // Owner: sleeps while armed, at most timeoutNs; returns disarmed. A return without a wake
    // (time-out, signal) is possible, so the owner looks at its work again either way. Returns
    // false when the time-out ended the sleep.
    bool sleepFor (int64_t timeoutNs);
    // Owner: the same without a time-out, for an owner whose every cause to wake has a waker.
    void sleep();

    // Any thread: whether the owner sleeps or is about to.
    bool isArmed() const { return word.load (std::memory_order_seq_cst) != 0; }
    // Any thread: wakes the owner if it is armed; false when it was not.
    bool wake()
    {
        if (word.load (std::memory_order_seq_cst) == 0 || word.exchange (0, std::memory_order_seq_cst) == 0)
            return false;
        kernelWake();
        return true;
    }

private:
    void kernelWake();

    // The futex word on Linux: 1 while the owner is armed or asleep, 0 otherwise.
    std::atomic<uint32_t> word { 0 };
#if defined(__APPLE__)
    dispatch_semaphore_t semaphore;
#endif
};
} // namespace tv
