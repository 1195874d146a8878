#pragma once

#include <cstdint>

// The frames the encoding thread drops because the packet queue is full while its consumer runs
// (it fell behind), and when to say so in the log: the first drop at once, then at most one line
// per kFramesBetweenLines encoded frames (5 s of audio), each with the drops since the line before,
// so a consumer that keeps falling behind costs a line every few seconds, not one a frame. While
// nobody consumes (not streaming) the queue is full by design, and those drops are not counted.
// Threads: the encoding thread only. Owns nothing.
class DroppedFrames
{
public:
    static constexpr uint32_t kFramesBetweenLines = 250;

    // A new run of the encoding thread.
    void reset()
    {
        unreported = 0;
        framesSinceLine = kFramesBetweenLines;
    }

    void dropped() { ++unreported; }

    // After each encoded frame: the drops to log now, or 0.
    uint64_t dueAfterFrame()
    {
        if (framesSinceLine < kFramesBetweenLines)
            ++framesSinceLine;
        if (unreported == 0 || framesSinceLine < kFramesBetweenLines)
            return 0;
        framesSinceLine = 0;
        return take();
    }

    // At the end of the thread's run: what no line has reported yet.
    uint64_t take()
    {
        const uint64_t n = unreported;
        unreported = 0;
        return n;
    }

private:
    uint64_t unreported = 0;
    uint32_t framesSinceLine = kFramesBetweenLines;
};
