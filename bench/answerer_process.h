#pragma once

// Loopback answerers in a process of their own, standing in for browsers: they answer our offers,
// run ICE and DTLS-SRTP and decrypt what arrives, all on that process's network thread, so that none
// of their work lands on ours or in our process's CPU time. The child also drains a plain UDP socket
// (the anchor of a bare sendto).
//
// Threads: made and used by one thread of the bench (requests are answered in order). The child is
// forked by the constructor, which must run before the bench starts any thread; the destructor
// ends it and waits for it.

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench
{
class AnswererProcess
{
public:
    // cpu >= 0 pins the child (and every thread it starts) to that processor.
    explicit AnswererProcess (int cpu);
    ~AnswererProcess();
    AnswererProcess (const AnswererProcess&) = delete;
    AnswererProcess& operator= (const AnswererProcess&) = delete;

    struct Answer
    {
        std::string sdp;
        std::vector<std::string> candidates;
    };
    // A new answerer for this offer and the offerer's candidates; its index is the count made before.
    Answer answer (const std::string& offerSdp, const std::vector<std::string>& offerCandidates);

    struct Arrival
    {
        uint32_t timestamp = 0; // RTP timestamp
        int64_t steadyNs = 0;   // steady clock (system-wide), when the datagram was decrypted
    };
    // What answerer `index` has received so far.
    std::vector<Arrival> arrivals (size_t index);
    // Ends every answerer (and their connections).
    void dropAll();
    // The child's plain UDP socket on 127.0.0.1 that reads and drops every datagram.
    uint16_t drainPort() const { return port; }

private:
    void request (const std::vector<std::string>& frames);
    std::vector<std::string> reply();
    int fd = -1;
    pid_t child = -1;
    uint16_t port = 0;
};
} // namespace bench
