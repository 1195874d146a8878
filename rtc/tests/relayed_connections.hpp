// Controlling ICE transports of the layer, each connecting to a controlled libnice agent that stands
// for a listener's browser (ControlledIcePeers), every packet through a UdpImpairingRelay. Credentials
// and candidates are exchanged as with trickling listeners: the far end checks at once, our side
// learns its answer up to answerLateMs later and each candidate after a while of its own.
// Threads: the owner's thread constructs, calls start() and silence() and destroys; the callbacks come
// on the layer's network thread. Owns the relay, the far ends (and their thread "ice-peer"), the
// transports and a hold on the network loop; the destructor frees the transports on the loop, then
// the far ends, the loop and the relay.
#pragma once

#include "controlled_ice_peers.hpp"
#include "ice_transport.hpp"
#include "udp_impairing_relay.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace rtc::test {

class RelayedConnections {
public:
    struct Options {
        size_t count = 8;
        uint32_t seed = 1;
        Impairment impairment;
        unsigned answerLateMs = 300;
        ControlledIcePeers::Conduct conduct;
    };
    struct Callbacks {
        std::function<void(size_t connection, impl::IceTransport::State)> stateChanged;
        std::function<void(size_t connection, const uint8_t* data, size_t size)> received;
    };
    RelayedConnections(const Options& options, Callbacks callbacks);
    ~RelayedConnections();
    RelayedConnections(const RelayedConnections&) = delete;
    RelayedConnections& operator=(const RelayedConnections&) = delete;

    // Hands out the credentials and starts both sides gathering (the checks follow).
    void start();
    // The relay drops everything connection i's far end sends from now on.
    void silence(size_t connection);

private:
    unsigned laterMs(unsigned extra);  // any thread

    Options mOptions;
    Callbacks mCallbacks;
    std::mutex mMutex;  // guards mRandom and mPeerCandidates (drawn and added on both sides' threads)
    std::mt19937 mRandom;
    std::vector<std::vector<std::pair<std::string, uint16_t>>> mPeerCandidates;  // each far end's real ones
    std::unique_ptr<UdpImpairingRelay> mRelay;
    std::shared_ptr<impl::NetLoop> mLoop;
    // Our transports, used on the network thread only; the loop's timers share them, so that one still
    // pending when the connections go finds them gone (null) instead of reaching into a freed object.
    using Transports = std::vector<std::unique_ptr<impl::IceTransport>>;
    std::shared_ptr<Transports> mTransports;
    std::unique_ptr<ControlledIcePeers> mPeers;
};

}  // namespace rtc::test
