#include "relayed_connections.hpp"

#include "netloop.hpp"

#include <utility>

namespace rtc::test {

using impl::IceTransport;
using impl::NetLoop;

RelayedConnections::RelayedConnections(const Options& options, Callbacks callbacks)
    : mOptions(options), mCallbacks(std::move(callbacks)), mRandom(options.seed ^ 0x5bd1e995u),
      mPeerCandidates(options.count) {
    // Two host candidates a side: four pairs per connection, of two foundations each way.
    const std::vector<std::string> addresses{"127.0.0.1", "127.0.0.2"};
    impl::testing::setLocalAddresses(addresses);
    mRelay = std::make_unique<UdpImpairingRelay>(options.impairment, options.seed);
    mLoop = NetLoop::acquire();
    auto ours = std::make_shared<Transports>(options.count);

    ControlledIcePeers::Callbacks peerCallbacks;
    peerCallbacks.candidate = [this, ours](size_t i, const std::string& line) {  // on "ice-peer"
        const Candidate real(line);
        const uint16_t port = mRelay->add(real.address(), real.port());
        // A zero port means the relay gave no port for this address; the candidate is then neither
        // recorded nor passed on.
        if (port == 0) return;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mPeerCandidates[i].emplace_back(real.address(), real.port());
        }
        const std::string standLine = "candidate:" + real.foundation() + " 1 UDP " + std::to_string(real.priority()) +
                                      " 127.0.0.1 " + std::to_string(port) + " typ host";
        const unsigned later = laterMs(mOptions.answerLateMs);
        std::shared_ptr<NetLoop> loop = mLoop;
        // This runs on the far ends' thread, so the timer is added from inside the loop; the
        // captured shared loop and transports outlive this object for the timer.
        loop->post([loop, ours, i, later, standLine] {
            loop->addTimer(later, [ours, i, standLine] {
                if ((*ours)[i]) (*ours)[i]->addRemoteCandidate(Candidate(standLine));
            });
        });
    };
    mPeers = std::make_unique<ControlledIcePeers>(options.count, addresses, peerCallbacks, options.conduct);

    mLoop->runSync([&] {
        for (size_t i = 0; i < options.count; ++i) {
            IceTransport::Callbacks c;
            c.candidate = [this, i](const std::string& line) {
                const Candidate real(line);
                const uint16_t port = mRelay->add(real.address(), real.port());
                if (port != 0)
                    mPeers->addRemoteCandidate(i, "127.0.0.1", port, real.priority(), real.foundation(), laterMs(0));
            };
            c.stateChanged = [this, i](IceTransport::State s) {
                if (mCallbacks.stateChanged) mCallbacks.stateChanged(i, s);
            };
            c.received = [this, i](const uint8_t* data, size_t size) {
                if (mCallbacks.received) mCallbacks.received(i, data, size);
            };
            (*ours)[i] = std::make_unique<IceTransport>(mLoop, true, std::move(c));
        }
    });
    mTransports = ours;
}

RelayedConnections::~RelayedConnections() {
    // Resetting each slot on the loop leaves null behind, which any timer still pending checks
    // before use.
    mLoop->runSync([&] {
        for (auto& t : *mTransports) t.reset();
    });
    mPeers.reset();
    mLoop.reset();
    mRelay.reset();
}

void RelayedConnections::start() {
    for (size_t i = 0; i < mOptions.count; ++i) {
        std::string ufrag, pwd;
        mLoop->runSync([&] {
            ufrag = (*mTransports)[i]->localUfrag();
            pwd = (*mTransports)[i]->localPwd();
        });
        mPeers->setRemoteCredentials(i, ufrag, pwd);
    }
    mPeers->gather();
    mLoop->runSync([&] {
        std::shared_ptr<Transports> ours = mTransports;
        for (size_t i = 0; i < mOptions.count; ++i) {
            const std::string ufrag = mPeers->ufrag(i), pwd = mPeers->pwd(i);
            // The draw of 0 to 300 is scaled to 0 to answerLateMs: a draw of 150 with answerLateMs
            // 300 waits 150 ms, and answerLateMs 0 sets the credentials at once.
            mLoop->addTimer(laterMs(0) * mOptions.answerLateMs / 300, [ours, i, ufrag, pwd] {
                if ((*ours)[i]) (*ours)[i]->setRemoteCredentials(ufrag, pwd);
            });
            (*ours)[i]->gather({});
        }
    });
}

void RelayedConnections::silence(size_t connection) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& [ip, port] : mPeerCandidates[connection]) mRelay->silence(ip, port);
}

unsigned RelayedConnections::laterMs(unsigned extra) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Both ends of the range are included: extra 300 gives 300 to 600 ms.
    return std::uniform_int_distribution<unsigned>(0, 300)(mRandom) + extra;
}

}  // namespace rtc::test
