// The broadcast thread: the packet queue's only consumer. It sends each Opus frame on the track of
// every connected listener and advances each listener's RTP timestamp by one frame; in standby it
// drops the frames and advances the timestamps only. It sleeps until the encoding thread reports a
// queued packet (or a stop arrives), never polling the queue on a short timer.

#include "webrtc/WebRTCManager.h"

#include "core/Log.h"

#if defined(__linux__)
#include <pthread.h>
#endif

namespace
{
constexpr uint32_t kFrameTicks = 960; // 20 ms at 48000 Hz
constexpr int kLogEveryPackets = 500;
// A safety net only: the encoding thread wakes the loop for every packet and every stop wakes it at
// once, so a stop is seen in microseconds. One frame long, so an idle loop wakes no more often than
// a busy one.
constexpr std::chrono::milliseconds kWakeWait { 20 };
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
    sendThread = std::thread ([this] { runSendLoop(); });
    sl_log_info ("WebRTC: broadcast send loop started");
}

void WebRTCManager::stopSendLoop()
{
    std::lock_guard<std::mutex> lock (sendLoopMutex);
    running.store (false);
    {
        std::lock_guard<std::mutex> wake (wakeMutex);
        wakePending = true;
    }
    wakeCv.notify_all();
    if (sendThread.joinable())
        sendThread.join();
}

void WebRTCManager::notifyPacketQueued()
{
    {
        std::lock_guard<std::mutex> lock (wakeMutex);
        wakePending = true;
    }
    wakeCv.notify_one();
}

void WebRTCManager::runSendLoop()
{
#if defined(__linux__)
    pthread_setname_np (pthread_self(), "TorvelVeySend");
#elif defined(__APPLE__)
    pthread_setname_np ("TorvelVeySend");
#endif
    sl_log_info ("WebRTC: RTP broadcast send loop running");
    int packetsSent = 0;
    std::vector<std::shared_ptr<ListenerConnection>> snapshot;

    while (running.load())
    {
        if (packetQueue == nullptr)
            break;

        AudioPacket* popped = nullptr;
        if (! packetQueue->pop (popped) || popped == nullptr)
        {
            std::unique_lock<std::mutex> lock (wakeMutex);
            wakeCv.wait_for (lock, kWakeWait, [this] { return wakePending || ! running.load(); });
            wakePending = false;
            continue;
        }

        std::unique_ptr<AudioPacket> packet (popped);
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
