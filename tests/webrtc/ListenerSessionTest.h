#pragma once

// A manager wired to its signaling client the way the processor wires them, with a packet queue, and
// the listener page's part played by the rtc layer's answerer. Tests, SetUp and TearDown run on the
// message thread; the manager's threads are stopped in TearDown, before the queue is emptied.

#include "WebRTCTestSupport.h"

#include "loopback_answerer.hpp"

#include <memory>
#include <string>

namespace wtest
{
class ListenerSessionTest : public WebRTCTest
{
protected:
    explicit ListenerSessionTest (std::string sessionId) : sid (std::move (sessionId)) {}

    // No TURN servers; new listeners and their answers go to the manager; the poll runs every 200 ms.
    void SetUp() override;
    void TearDown() override;

    // What the processor does to open a session (and, after a stop, to open the next one).
    void startSession();

    // The listener page: answers the offer with a fresh peer and posts the answer and the peer's
    // candidates to the service.
    std::unique_ptr<rtc::impl::LoopbackAnswerer> answerWithNewPeer (const std::string& lid,
                                                                     const tvtest::ListenerOffer& offer);

    // Queues `count` frames at the real pace, as the encoding thread does; frame i's first byte is
    // firstTag + i.
    void sendFrames (int count, int firstTag);

    const std::string sid;
    LockFreeQueue<AudioPacket*> queue;
};
} // namespace wtest
