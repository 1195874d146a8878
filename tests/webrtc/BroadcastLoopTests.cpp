// The broadcast loop: what it counts, sends and deletes (or hands back to the pool), how each
// listener's RTP clock moves (also in standby and across the 32-bit wrap), its start and stop (also
// when the system refuses the thread), and that only a wake (a queued packet, a stop) moves it.

#include "WebRTCTestSupport.h"

#include "RefusedThreadStarts.h"

#include <sys/syscall.h>

#include <future>
#include <set>
#include <thread>

using namespace wtest;

namespace
{
// Whether the broadcast thread is blocked in a futex wait (its sleep), from
// /proc/self/task/<tid>/syscall: past its last look at the queue, so only a wake can move it.
bool sendThreadAsleep()
{
    for (const auto& entry : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
    {
        if (entry.getChildFile ("comm").loadFileAsString().trim() != "TorvelVeySend")
            continue;
        const auto call = entry.getChildFile ("syscall").loadFileAsString().trim();
        return call.upToFirstOccurrenceOf (" ", false, false).getIntValue() == SYS_futex;
    }
    return false;
}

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
            auto* packet = makePacket (size, static_cast<uint8_t> (i));
            fed.insert (packet);
            while (! queue.push (packet))
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            manager->notifyPacketQueued();
        }
        ASSERT_TRUE (pumpUntil ([&] { return taken.load() >= target; }, 5000));
        pumpUntil ([] { return sendThreadAsleep(); }, 5000); // done with the packet in hand
    }

    // Stops the loop (so its clock writes are visible here) and sums what its runs counted.
    int packetsSentAtExit()
    {
        manager->stopSendLoop();
        int sum = 0;
        for (const auto& line : logLines())
            if (line.contains ("WebRTC: broadcast send loop exited, packetsSent="))
                sum += line.fromLastOccurrenceOf ("=", false, false).getIntValue();
        return sum;
    }

    // The clocks are the broadcast thread's: look at them only while it is stopped.
    void pauseLoop() { manager->stopSendLoop(); }
    void resumeLoop() { manager->startSendLoop(); }

    LockFreeQueue<AudioPacket*> queue;
    std::set<AudioPacket*> fed; // addresses only: the loop deletes them or hands them back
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
    EXPECT_EQ (packetsSentAtExit(), 4);
    EXPECT_EQ (taken.load(), 4);
    EXPECT_EQ (on->rtpConfig->timestamp, 1000u + 4 * 960u);
    EXPECT_EQ (off->rtpConfig->timestamp, 5000u) << "not connected: not sent to";
    EXPECT_EQ (wrap->rtpConfig->timestamp, 4 * 960u - 101u) << "wraps at 2^32";
}

TEST_F (BroadcastLoop, StandbyDropsPacketsButKeepsEveryClockInPace)
{
    auto on = addListener ("on", 0, true);
    auto off = addListener ("off", 100, false);
    paused = true;
    manager->startSendLoop();
    feed (4);
    pauseLoop();
    EXPECT_EQ (on->rtpConfig->timestamp, 4 * 960u);
    EXPECT_EQ (off->rtpConfig->timestamp, 100u + 4 * 960u) << "connected or not";
    paused = false;
    resumeLoop();
    feed (1);
    EXPECT_EQ (packetsSentAtExit(), 1) << "dropped packets are not counted";
    EXPECT_EQ (on->rtpConfig->timestamp, 5 * 960u);
    EXPECT_EQ (off->rtpConfig->timestamp, 100u + 4 * 960u);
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
    ASSERT_TRUE (pumpUntil ([] { return sendThreadAsleep(); }, 5000));
    ASSERT_TRUE (queue.push (makePacket (10)));
    manager->notifyPacketQueued();
    ASSERT_TRUE (pumpUntil ([&] { return taken.load() == 1; }, 2000));
    ASSERT_TRUE (pumpUntil ([] { return sendThreadAsleep(); }, 5000));

    // Both ways of stopping, each while the loop sleeps: the stop's own wake must end it.
    for (const bool byDisconnect : { false, true })
    {
        SCOPED_TRACE (byDisconnect ? "disconnect" : "stopSendLoop");
        if (byDisconnect)
        {
            manager->setSessionId ("s2");
            manager->startSendLoop();
            ASSERT_TRUE (waitForLog ("WebRTC: RTP broadcast send loop running", 2));
            ASSERT_TRUE (pumpUntil ([] { return sendThreadAsleep(); }, 5000));
        }
        auto stopped = std::async (std::launch::async, [&] { byDisconnect ? manager->disconnect() : manager->stopSendLoop(); });
        const bool prompt = stopped.wait_for (std::chrono::milliseconds (2000)) == std::future_status::ready;
        if (! prompt)
        {
            manager->notifyPacketQueued(); // only so that the test can end
            stopped.wait();
        }
        EXPECT_TRUE (prompt) << "the stop did not wake the sleeping loop";
        EXPECT_FALSE (manager->isSendLoopRunning());
        EXPECT_EQ (threadsNamed ("TorvelVeySend"), 0);
        if (! byDisconnect)
        {
            EXPECT_EQ (on->rtpConfig->timestamp, 960u); // the loop's clock, read once it has stopped
        }
    }
}

// Nothing but a wake moves the loop: a packet queued without one waits, however long, until the
// next wake (the encoding thread wakes it for every packet it queues).
TEST_F (BroadcastLoop, TheLoopTakesNothingWithoutAWake)
{
    manager->startSendLoop();
    feed (1);
    ASSERT_TRUE (pumpUntil ([] { return sendThreadAsleep(); }, 5000));

    ASSERT_TRUE (queue.push (makePacket (10)));
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_EQ (taken.load(), 1) << "the loop took a packet that nobody woke it for";

    manager->notifyPacketQueued();
    EXPECT_TRUE (pumpUntil ([&] { return taken.load() == 2; }, 5000));
}

// With a pool, every packet the loop takes (sent, empty, dropped in standby) goes back to it for the
// encoding thread to refill; nothing is deleted.
TEST_F (BroadcastLoop, EveryPacketGoesBackToThePool)
{
    PacketPool pool;
    manager->packetPool = &pool;
    addListener ("on", 0, true);
    manager->startSendLoop();
    feed (3);
    feed (1, 0);
    paused = true;
    feed (2);
    manager->stopSendLoop();

    std::set<AudioPacket*> back;
    for (size_t i = 0; i < fed.size(); ++i)
        back.insert (pool.take());
    EXPECT_EQ (back, fed);
    for (auto* packet : back)
        delete packet;
}

// A thread the system refuses: one error line, the loop stays stopped, nothing escapes; the next
// start (a listener that connects) starts it.
TEST_F (BroadcastLoop, AThreadTheSystemRefusesFailsCleanlyAndTheNextStartWorks)
{
    {
        tvtest::RefusedThreadStarts refused;
        ASSERT_TRUE (refused.isActive());
        EXPECT_NO_THROW (manager->startSendLoop());
    }
    EXPECT_FALSE (manager->isSendLoopRunning());
    EXPECT_EQ (logCount ("WebRTC: broadcast send loop could not be started: "), 1);
    EXPECT_EQ (logCount ("WebRTC: broadcast send loop started"), 0);

    manager->startSendLoop();
    EXPECT_TRUE (manager->isSendLoopRunning());
    feed (1);
    EXPECT_EQ (packetsSentAtExit(), 1);
}

TEST_F (BroadcastLoop, NoLoopStartsOutsideASession)
{
    manager->disconnect();
    manager->startSendLoop();
    EXPECT_FALSE (manager->isSendLoopRunning());
    EXPECT_EQ (logCount ("WebRTC: broadcast send loop started"), 0);
}
