#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

// Single-producer, single-consumer ring of 64 slots. One slot always stays empty, so it holds at
// most 63 entries. Each index is written by one side only; the release store of an index after
// touching a slot, paired with the other side's acquire load of it, hands the slot over. No lock,
// no read-modify-write. It stores plain values: for pointers it never deletes what they point to,
// so whoever owns the queue empties it before destroying it.
template <typename T>
class LockFreeQueue
{
public:
    static constexpr uint64_t kSlots = 64;

    LockFreeQueue() : buffer (new T[kSlots]) {}

    LockFreeQueue (const LockFreeQueue&) = delete;
    LockFreeQueue& operator= (const LockFreeQueue&) = delete;
    LockFreeQueue (LockFreeQueue&&) = delete;
    LockFreeQueue& operator= (LockFreeQueue&&) = delete;

    // Producer thread only. False when the ring is full; nothing is stored then.
    bool push (T item)
    {
        const uint64_t t = tail.load (std::memory_order_relaxed);
        const uint64_t next = (t + 1) & mask;
        if (next == head.load (std::memory_order_acquire))
            return false;
        buffer[t] = std::move (item);
        tail.store (next, std::memory_order_release);
        return true;
    }

    // Consumer thread only. False when the ring is empty; `out` is left untouched then.
    bool pop (T& out)
    {
        const uint64_t h = head.load (std::memory_order_relaxed);
        if (h == tail.load (std::memory_order_acquire))
            return false;
        out = buffer[h];
        head.store ((h + 1) & mask, std::memory_order_release);
        return true;
    }

    static constexpr size_t capacity() { return (size_t) (kSlots - 1); }

private:
    const uint64_t mask = kSlots - 1;
    std::unique_ptr<T[]> buffer;
    // Each index on its own cache line: the two threads write one each.
    alignas (64) std::atomic<uint64_t> tail { 0 };
    alignas (64) std::atomic<uint64_t> head { 0 };
};
