// Tells whether anything arrived on a set of UDP sockets since the last look, without reading
// them: the kernel keeps the time of the last datagram read from each socket (SIOCGSTAMPNS),
// whoever read it. So what libnice reads and handles itself (STUN checks and their answers)
// still counts as heard from the peer. Stream sockets keep no such time and are skipped.
// Threads: one thread at a time (the network thread). Owns no socket: it only remembers
// the last time seen per descriptor.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace rtc::impl {

class ReceiveStamps {
public:
    // True when one of `fds` (datagram sockets) has read a datagram since the previous call
    // that saw that descriptor. A descriptor seen for the first time counts when it has read
    // anything at all. Descriptors no longer listed are forgotten.
    bool arrivedSince(const std::vector<int>& fds);

    static bool isDatagramSocket(int fd);

private:
    std::vector<std::pair<int, int64_t>> mLast;  // descriptor, last stamp in ns (0: none yet)
};

}  // namespace rtc::impl
