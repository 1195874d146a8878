// The broadcast thread: the packet queue's only consumer. It sends each Opus frame on the track of
// every connected listener and advances each listener's RTP timestamp by one frame; in standby it
// drops the frames and advances the timestamps only. It sleeps until the encoding thread reports a
// queued packet or a stop arrives, with no time-out: every packet and every stop wake it, and
// nothing else gives it work.

#include "webrtc/WebRTCManager.h"

#include "core/Log.h"
#include "core/ThreadStart.h"

#if defined(__linux__)
#endif

namespace
{
constexpr uint32_t kFrameTicks = 960; // 20 ms at 48000 Hz
constexpr int kLogEveryPackets = 500;

// A packet the loop is done with goes back to the encoding thread's pool, or is deleted without one.
struct PacketReturn
{
    PacketPool* pool = nullptr;
    void operator() (AudioPacket* packet) const
    {
        if (pool != nullptr)
            pool->giveBack (packet);
        else
            delete packet;
    }
};
} // namespace

void WebRTCManager::startSendLoop()
{
    // Serialised with disconnect's stop: no second thread is stored while one is being joined, and
    // none starts once the session has ended (a Connected delivered late by the library).
    std::lock_guard<std::mutex> lock (sendLoopMutex);
    if (! sendLoopOpen)
        return;
    bool expected = false;
    if (! running.compare_exchange_strong (expected, true))
        return;
    if (sendThread.joinable())
        sendThread.join();
    // The system may refuse a thread (thread limit, memory): the session then streams nothing, and
    // the next start (a listener that connects) tries again.
    const auto failure = tv::startThread (sendThread, "TorvelVeySend", [this] { runSendLoop(); });
    if (! failure.empty())
    {
        running.store (false);
        sl_log_error ("WebRTC: broadcast send loop could not be started: " + juce::String (failure));
        return;
    }
    sl_log_info ("WebRTC: broadcast send loop started");
}

void WebRTCManager::stopSendLoop()
{
    std::lock_guard<std::mutex> lock (sendLoopMutex);
    // Sequentially consistent, like everything the sleeping thread looks at after arming.
    running.store (false, std::memory_order_seq_cst);
    sendWake.wake();
    if (sendThread.joinable())
        sendThread.join();
}

void WebRTCManager::notifyPacketQueued()
{
    // Sequentially consistent, then the flag: either the sleeping thread's look after arming sees
    // the new count, or this thread sees it armed and wakes it.
    packetsNotified.fetch_add (1, std::memory_order_seq_cst);
    sendWake.wake();
}

void WebRTCManager::runSendLoop()
{
    sl_log_info ("WebRTC: RTP broadcast send loop running");
    int packetsSent = 0;
    std::vector<std::shared_ptr<ListenerConnection>> snapshot;

    while (running.load())
    {
        if (packetQueue == nullptr)
            break;

        const uint64_t notified = packetsNotified.load (std::memory_order_seq_cst);
        AudioPacket* popped = nullptr;
        if (! packetQueue->pop (popped))
        {
            // Looked at again after arming: a packet reported or a stop made before its waker saw
            // the flag is seen here; anything later wakes the sleep.
            sendWake.arm();
            if (packetsNotified.load (std::memory_order_seq_cst) == notified && running.load (std::memory_order_seq_cst))
                sendWake.sleep();
            else
                sendWake.disarm();
            continue;
        }
        if (popped == nullptr)
            continue;

        // Handed back to the pool (or deleted) whichever way this pass ends.
        std::unique_ptr<AudioPacket, PacketReturn> packet (popped, PacketReturn { packetPool });
        if (packet->data.empty())
            continue;

        if (isPaused && isPaused())
        {
            // Standby: nothing is sent, but every listener's clock keeps pace with the dropped audio.
            std::lock_guard<std::mutex> lock (listenersMutex);
            for (auto& entry : listeners)
                if (entry.second->rtpConfig != nullptr)
                    entry.second->rtpConfig->timestamp += kFrameTicks;
            continue;
        }

        snapshot.clear();
        {
            std::lock_guard<std::mutex> lock (listenersMutex);
            snapshot.reserve (listeners.size());
            for (auto& entry : listeners)
                if (entry.second->isConnected() && entry.second->track != nullptr && entry.second->rtpConfig != nullptr)
                    snapshot.push_back (entry.second);
        }

        const auto* bytes = reinterpret_cast<const std::byte*> (packet->data.data());
        for (auto& connection : snapshot)
        {
            try
            {
                connection->track->send (bytes, packet->data.size());
                connection->rtpConfig->timestamp += kFrameTicks;
            }
            catch (const std::exception& e)
            {
                sl_log_error ("WebRTC: send failed for listener " + sl_log_clean (juce::String::fromUTF8 (connection->id.c_str())) + ": "
                              + juce::String (e.what()));
            }
        }

        ++packetsSent;
        if (packetsSent % kLogEveryPackets == 0)
            sl_log_info ("WebRTC: " + juce::String (packetsSent) + " RTP packets broadcast");
    }

    sl_log_info ("WebRTC: broadcast send loop exited, packetsSent=" + juce::String (packetsSent));
    snapshot.clear();
}
