// The broadcast loop: what it counts, sends and deletes, how each listener's RTP clock moves (also
// in standby and across the 32-bit wrap), its start and stop, and that a queued packet wakes it.

#include "WebRTCTestSupport.h"

#include <thread>

using namespace wtest;

namespace
{
class BroadcastLoop : public WebRTCTest
{
protected:
    void SetUp() override
    {
        WebRTCTest::SetUp();
        makeManager();
        manager->packetQueue = &queue;
        manager->setSessionId ("s");
        // Asked once per non-empty packet taken: the tests count with it.
        manager->isPaused = [this]
        {
            ++taken;
            return paused.load();
        };
    }

    void TearDown() override
    {
        manager->disconnect();
        AudioPacket* left = nullptr;
        while (queue.pop (left))
            delete left;
        WebRTCTest::TearDown();
    }

    // A listener whose track exists but never connects at the transport level: send() refuses
    // quietly, which is enough to watch the clock.
    std::shared_ptr<ListenerConnection> addListener (const std::string& id, uint32_t timestamp, bool connected)
    {
        auto record = std::make_shared<ListenerConnection>();
        record->id = id;
        record->pc = std::make_shared<rtc::PeerConnection>();
        rtc::Description::Audio media ("audio", rtc::Description::Direction::SendOnly);
        media.addOpusCodec (111);
        record->track = record->pc->addTrack (media);
        record->rtpConfig = std::make_shared<rtc::RtpPacketizationConfig> (1, "TorvelVey", 111, 48000);
        record->rtpConfig->timestamp = timestamp;
        record->track->setMediaHandler (std::make_shared<rtc::AudioRtpPacketizer<48000>> (record->rtpConfig));
        if (connected)
            manager->countConnected (*record);
        std::lock_guard<std::mutex> lock (manager->listenersMutex);
        manager->listeners[id] = record;
        return record;
    }

    // Queues packets as the encoding thread does and waits until the loop has taken them all.
    void feed (int count, size_t size = 80)
    {
        const int target = taken.load() + (size > 0 ? count : 0);
        for (int i = 0; i < count; ++i)
        {
            while (! queue.push (makePacket (size, static_cast<uint8_t> (i))))
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            manager->notifyPacketQueued();
        }
        ASSERT_TRUE (pumpUntil ([&] { return taken.load() >= target; }, 5000));
        std::this_thread::sleep_for (std::chrono::milliseconds (10)); // the packet in hand
    }

    int packetsSentAtExit()
    {
        manager->stopSendLoop();
        for (const auto& line : logLines())
            if (line.contains ("WebRTC: broadcast send loop exited, packetsSent="))
                return line.fromLastOccurrenceOf ("=", false, false).getIntValue();
        return -1;
    }

    LockFreeQueue<AudioPacket*> queue;
    std::atomic<int> taken { 0 };
    std::atomic<bool> paused { false };
};
} // namespace

TEST_F (BroadcastLoop, CountsEveryNonEmptyPacketAndAdvancesEachConnectedClock)
{
    auto on = addListener ("on", 1000, true);
    auto off = addListener ("off", 5000, false);
    auto wrap = addListener ("wrap", 4294967295u - 100u, true);
    manager->startSendLoop();
    manager->startSendLoop();
    EXPECT_EQ (logCount ("WebRTC: broadcast send loop started"), 1) << "a second start writes and starts nothing";

    feed (3);
    feed (2, 0); // empty payloads: deleted, not counted, no clock step
    feed (1);
    EXPECT_EQ (on->rtpConfig->timestamp, 1000u + 4 * 960u);
    EXPECT_EQ (off->rtpConfig->timestamp, 5000u) << "not connected: not sent to";
    EXPECT_EQ (wrap->rtpConfig->timestamp, 4 * 960u - 101u) << "wraps at 2^32";
    EXPECT_EQ (taken.load(), 4);
    EXPECT_EQ (packetsSentAtExit(), 4);
}

TEST_F (BroadcastLoop, StandbyDropsPacketsButKeepsEveryClockInPace)
{
    auto on = addListener ("on", 0, true);
    auto off = addListener ("off", 100, false);
    paused = true;
    manager->startSendLoop();
    feed (4);
    EXPECT_EQ (on->rtpConfig->timestamp, 4 * 960u);
    EXPECT_EQ (off->rtpConfig->timestamp, 100u + 4 * 960u) << "connected or not";
    paused = false;
    feed (1);
    EXPECT_EQ (on->rtpConfig->timestamp, 5 * 960u);
    EXPECT_EQ (off->rtpConfig->timestamp, 100u + 4 * 960u);
    EXPECT_EQ (packetsSentAtExit(), 1) << "dropped packets are not counted";
}

TEST_F (BroadcastLoop, LogsEveryFiveHundredPacketsAndDrainsWhatWasQueuedBefore)
{
    for (int i = 0; i < 63; ++i)
        ASSERT_TRUE (queue.push (makePacket (10)));
    manager->startSendLoop();
    feed (437);
    ASSERT_TRUE (waitForLog ("WebRTC: 500 RTP packets broadcast"));
    EXPECT_EQ (packetsSentAtExit(), 500);
}

TEST_F (BroadcastLoop, WithoutAQueueItEndsAtOnceAndStaysEndedUntilDisconnect)
{
    manager->packetQueue = nullptr;
    manager->startSendLoop();
    ASSERT_TRUE (waitForLog ("WebRTC: broadcast send loop exited, packetsSent=0"));
    EXPECT_EQ (logCount ("WebRTC: RTP broadcast send loop running"), 1);
    EXPECT_TRUE (manager->isSendLoopRunning()) << "the flag stays set";
    manager->startSendLoop();
    EXPECT_EQ (logCount ("WebRTC: broadcast send loop started"), 1);
    manager->disconnect();
    EXPECT_FALSE (manager->isSendLoopRunning());
    EXPECT_EQ (threadsNamed ("TorvelVeySend"), 0);
}

TEST_F (BroadcastLoop, AQueuedPacketWakesTheLoopAndAStopEndsItAtOnce)
{
    auto on = addListener ("on", 0, true);
    manager->startSendLoop();
    ASSERT_TRUE (waitForLog ("WebRTC: RTP broadcast send loop running"));
    std::this_thread::sleep_for (std::chrono::milliseconds (50)); // asleep on an empty queue
    ASSERT_TRUE (queue.push (makePacket (10)));
    manager->notifyPacketQueued();
    ASSERT_TRUE (pumpUntil ([&] { return on->rtpConfig->timestamp == 960u; }, 2000));

    const auto start = Clock::now();
    manager->stopSendLoop();
    EXPECT_LT (Clock::now() - start, std::chrono::milliseconds (500));
    EXPECT_FALSE (manager->isSendLoopRunning());
    EXPECT_EQ (threadsNamed ("TorvelVeySend"), 0);
}

TEST_F (BroadcastLoop, NoLoopStartsOutsideASession)
{
    manager->disconnect();
    manager->startSendLoop();
    EXPECT_FALSE (manager->isSendLoopRunning());
    EXPECT_EQ (logCount ("WebRTC: broadcast send loop started"), 0);
}
