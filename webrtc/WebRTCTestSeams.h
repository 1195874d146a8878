#pragma once

// In-process overrides of the WebRTC manager for tests. Like core/TestSeams.h they live in the
// static library only and are not exported from the bundle.

namespace tv::testing
{
// While set, every thread the WebRTC manager starts fails to start, as when the system has run out
// of threads.
void setWebRTCThreadStartsFail (bool fail);
} // namespace tv::testing
