// A UDP relay that stands between two sets of ICE candidates on loopback and delays, reorders,
// drops and duplicates what passes, as a loaded host and a lossy network do to connectivity checks.
// Each real candidate gets a relay socket of its own: the other side is told that socket's address,
// and what arrives there from a real candidate goes out from the sender's own relay socket, so both
// sides see one stable address per peer candidate (as through a NAT: mapped addresses differ from
// the local ones).
// A burst mode holds what is due until the next multiple of its period and then lets it all go at
// once, STUN error responses first, as a loaded host reads a socket's backlog in one go.
// Threads: add() and silence() on any thread, the destructor on the owner's; everything else on the
// relay's own thread ("ice-relay"), which the relay starts at construction and joins in its destructor.
// Owns its sockets.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace rtc::test {

struct Impairment {
    unsigned delayMs = 0;   // every packet
    unsigned jitterMs = 0;  // plus 0..jitterMs, uniformly: packets overtake each other
    double loss = 0;        // share of packets dropped
    double duplicate = 0;   // share of packets sent twice (the copy with its own delay)
    unsigned rebindMs = 0;  // when set, each candidate's packets leave from a fresh relay socket this
                            // often (a NAT whose mappings change): replies to an old one still arrive
    unsigned rebindForMs = 0;  // ... during this long after the start (0: all along), stable after that
    unsigned burstMs = 0;      // when set, packets leave only every burstMs, error responses first
};

// Whether a datagram carries a STUN message (RFC 5389 header: top bits clear, the magic cookie).
bool isStunMessage(const uint8_t* data, size_t size);

class UdpImpairingRelay {
public:
    UdpImpairingRelay(Impairment impairment, uint32_t seed);
    ~UdpImpairingRelay();
    UdpImpairingRelay(const UdpImpairingRelay&) = delete;
    UdpImpairingRelay& operator=(const UdpImpairingRelay&) = delete;

    // Opens a relay socket on 127.0.0.1 for the real candidate at ip:port and returns its port:
    // the address to hand the other side instead. Empty-string ip or a failed bind: 0.
    uint16_t add(const std::string& ip, uint16_t port);
    // From now on, everything the real candidate at ip:port sends is dropped (a peer that vanished).
    void silence(const std::string& ip, uint16_t port);

private:
    struct Stand {
        int fd = -1;
        sockaddr_in real{};  // the candidate this socket stands for
    };
    struct Pending {
        int64_t dueUs;
        int fd;  // sent from
        sockaddr_in to;
        std::vector<uint8_t> data;
    };
    void run();
    void schedule(int fd, const sockaddr_in& to, const uint8_t* data, size_t size, int64_t nowUs);
    // A new socket standing for `real`, from which its packets leave from now on; -1 on failure.
    int openStand(const sockaddr_in& real, uint16_t* port);
    void rebind();

    Impairment mImpairment;
    std::mt19937 mRandom;  // relay thread only (after construction)
    int mWake[2] = {-1, -1};
    std::mutex mMutex;  // guards mStands, mByReal and mSilenced between add(), silence() and the relay thread
    std::vector<Stand> mStands;
    std::unordered_map<uint64_t, size_t> mByReal;  // real candidate's address -> its newest stand
    std::unordered_set<uint64_t> mSilenced;        // real candidates whose packets are dropped
    std::vector<Pending> mPending;                 // relay thread only
    int64_t mStartUs = 0;                          // relay thread only: bursts are counted from here
    std::thread mThread;
};

}  // namespace rtc::test
