#pragma once

#include <cstdint>
#include <vector>

// One encoded 20 ms Opus frame on its way from the encoding thread to the broadcast thread.
// The encoding thread refills one packet of its own per frame and queues a copy of it made in a
// heap packet from its PacketPool; once a push succeeds that packet belongs to the consumer, which
// hands it back to the pool after sending (or deletes it, when it has no pool).
struct AudioPacket
{
    uint32_t sequence = 0;        // encoder's running frame number, 0 after each initialisation
    uint64_t timestamp = 0;       // always 0 as produced; the sender keeps RTP time per listener
    int32_t sampleRate = 0;       // encoder's rate in Hz (48000 in the pipeline)
    uint8_t channels = 0;         // encoder's channel count (2 in the pipeline)
    std::vector<uint8_t> data;    // Opus payload, 0 to 4000 bytes
};
