#pragma once

#include "core/AudioPacket.h"
#include "core/LockFreeQueue.h"

#include <memory>
#include <new>

// Packets the broadcast thread has sent, handed back for the encoding thread to refill, so that a
// running stream allocates no packet per frame: a packet is made only while fewer are in
// circulation than the queue and this pool hold (at most once per slot).
// Threads: one taker (the encoding thread) and one giver (the broadcast thread) at a time, the
// single-producer, single-consumer pair of LockFreeQueue the other way round. Owns the packets it
// holds; the destructor, which runs once neither thread is left, deletes them.
class PacketPool
{
public:
    static constexpr size_t kPayloadCapacity = 4000; // the largest Opus payload the encoder writes

    PacketPool() = default;
    ~PacketPool()
    {
        AudioPacket* packet = nullptr;
        while (returned.pop (packet))
            delete packet;
    }

    PacketPool (const PacketPool&) = delete;
    PacketPool& operator= (const PacketPool&) = delete;

    // Encoding thread: a packet handed back earlier, else a new one with room for any payload;
    // null only when memory has run out.
    AudioPacket* take()
    {
        AudioPacket* packet = nullptr;
        if (returned.pop (packet) && packet != nullptr)
            return packet;
        try
        {
            auto made = std::make_unique<AudioPacket>();
            made->data.reserve (kPayloadCapacity);
            return made.release();
        }
        catch (const std::bad_alloc&)
        {
            return nullptr;
        }
    }

    // Broadcast thread: hands a packet back once it is done with it; deletes it when the pool is
    // full. Null is ignored.
    void giveBack (AudioPacket* packet)
    {
        if (packet != nullptr && ! returned.push (packet))
            delete packet;
    }

private:
    LockFreeQueue<AudioPacket*> returned;
};
