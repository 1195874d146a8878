#pragma once

// Streaming state shown to the user; int-sized so it fits a lock-free atomic.
enum class WebRTCState : int
{
    Disconnected = 0,
    WaitingForListeners = 1,
    Live = 2,
    Error = 3
};
