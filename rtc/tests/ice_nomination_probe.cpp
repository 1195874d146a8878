// Connects several controlling ICE transports of the layer at once, each to a controlled libnice agent
// that stands for a browser, through a relay that delays, reorders, drops, duplicates and rebinds their
// checks. A controlling agent that libnice aborts ends this process with SIGABRT (the test runs it in
// a child and counts); an abort of a controlled agent (on its own thread) ends it with exit code 4.
// Prints how many connections got through and exits 0 when all did, 3 when one did not.
// Usage: tvrtc_ice_nomination_probe [connections] [seed] [delay-ms] [jitter-ms] [loss] [duplicate] [rebind-ms]
//        [answer-late-ms] [rebind-for-ms]
#include "controlled_ice_peers.hpp"
#include "ice_transport.hpp"
#include "netloop.hpp"
#include "udp_impairing_relay.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using rtc::impl::IceTransport;
using rtc::impl::NetLoop;

namespace {

constexpr int kPeerAborted = 4;

// The far end's aborts are the browser's, not the host's: they end the probe with kPeerAborted.
void onAbort(int) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::strcmp(name, rtc::test::ControlledIcePeers::kThreadName) == 0) {
        static const char text[] = "the controlled peer aborted\n";
        (void)!::write(2, text, sizeof text - 1);
        ::_exit(kPeerAborted);
    }
    ::signal(SIGABRT, SIG_DFL);
    ::raise(SIGABRT);
}

struct Controlling {
    std::unique_ptr<IceTransport> ice;
    IceTransport::State state = IceTransport::State::New;  // under gMutex
};

std::mutex gMutex;
std::condition_variable gChanged;

}  // namespace

int main(int argc, char** argv) {
    const int connections = argc > 1 ? std::atoi(argv[1]) : 8;
    const uint32_t seed = argc > 2 ? uint32_t(std::strtoul(argv[2], nullptr, 10)) : 1;
    rtc::test::Impairment impairment;
    impairment.delayMs = argc > 3 ? unsigned(std::atoi(argv[3])) : 20;
    impairment.jitterMs = argc > 4 ? unsigned(std::atoi(argv[4])) : 150;
    impairment.loss = argc > 5 ? std::atof(argv[5]) : 0.2;
    impairment.duplicate = argc > 6 ? std::atof(argv[6]) : 0.1;
    impairment.rebindMs = argc > 7 ? unsigned(std::atoi(argv[7])) : 0;
    // The controlled side checks at once; the controlling one learns its credentials (the answer)
    // up to this much later, and its candidates later still: its first checks come from addresses
    // the controlling agent does not know yet (stored, then peer-reflexive), as from a browser.
    const unsigned answerLateMs = argc > 8 ? unsigned(std::atoi(argv[8])) : 300;
    impairment.rebindForMs = argc > 9 ? unsigned(std::atoi(argv[9])) : 0;
    ::signal(SIGABRT, &onAbort);

    // Two host candidates a side: four pairs per connection, of two foundations each way.
    const std::vector<std::string> addresses{"127.0.0.1", "127.0.0.2"};
    rtc::impl::testing::setLocalAddresses(addresses);
    auto relay = std::make_unique<rtc::test::UdpImpairingRelay>(impairment, seed);
    std::shared_ptr<NetLoop> loop = NetLoop::acquire();
    std::vector<Controlling> all(static_cast<size_t>(connections));
    std::mutex randomMutex;  // both sides' threads draw delays
    std::mt19937 random(seed ^ 0x5bd1e995u);
    auto laterMs = [&](unsigned extra) {
        std::lock_guard<std::mutex> lock(randomMutex);
        return std::uniform_int_distribution<unsigned>(0, 300)(random) + extra;
    };
    // Each candidate reaches the other side through its relay socket, after a while of its own:
    // checks start before all candidates are known, as with trickling listeners.
    auto stand = [&](const std::string& line, uint16_t* port) {
        rtc::Candidate real(line);
        *port = relay->add(real.address(), real.port());
        return real;
    };

    rtc::test::ControlledIcePeers::Callbacks peerCallbacks;
    peerCallbacks.candidate = [&](size_t i, const std::string& line) {  // on "ice-peer"
        uint16_t port = 0;
        const rtc::Candidate real = stand(line, &port);
        if (port == 0) return;
        const std::string standLine = "candidate:" + real.foundation() + " 1 UDP " + std::to_string(real.priority()) +
                                      " 127.0.0.1 " + std::to_string(port) + " typ host";
        Controlling* to = &all[i];
        loop->post([&loop, &laterMs, answerLateMs, to, standLine] {
            loop->addTimer(laterMs(answerLateMs), [to, standLine] {
                if (to->ice) to->ice->addRemoteCandidate(rtc::Candidate(standLine));
            });
        });
    };
    auto peersOwned = std::make_unique<rtc::test::ControlledIcePeers>(all.size(), addresses, peerCallbacks);
    rtc::test::ControlledIcePeers& peers = *peersOwned;

    loop->runSync([&] {
        for (size_t i = 0; i < all.size(); ++i) {
            Controlling* self = &all[i];
            IceTransport::Callbacks c;
            c.candidate = [&, i](const std::string& line) {
                uint16_t port = 0;
                const rtc::Candidate real = stand(line, &port);
                if (port != 0)
                    peers.addRemoteCandidate(i, "127.0.0.1", port, real.priority(), real.foundation(), laterMs(0));
            };
            c.stateChanged = [self](IceTransport::State s) {
                std::lock_guard<std::mutex> lock(gMutex);
                self->state = s;
                gChanged.notify_all();
            };
            self->ice = std::make_unique<IceTransport>(loop, true, std::move(c));
            const std::string ufrag = peers.ufrag(i), pwd = peers.pwd(i);
            loop->addTimer(laterMs(0) * answerLateMs / 300, [self, ufrag, pwd] {
                if (self->ice) self->ice->setRemoteCredentials(ufrag, pwd);
            });
        }
    });
    for (size_t i = 0; i < all.size(); ++i) peers.setRemoteCredentials(i, all[i].ice->localUfrag(), all[i].ice->localPwd());
    peers.gather();
    loop->runSync([&] {
        for (Controlling& c : all) c.ice->gather({});
    });

    auto settled = [&] {
        for (const Controlling& c : all)
            if (c.state != IceTransport::State::Connected && c.state != IceTransport::State::Failed) return false;
        return true;
    };
    {
        std::unique_lock<std::mutex> lock(gMutex);
        gChanged.wait_for(lock, std::chrono::seconds(30), settled);
    }
    // Nomination goes on after the first pair connects; the checks still in flight get their time.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    int connected = 0;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        for (const Controlling& c : all) connected += c.state == IceTransport::State::Connected;
    }
    loop->runSync([&] {
        for (Controlling& c : all) c.ice.reset();
    });
    peersOwned.reset();
    loop.reset();
    relay.reset();
    std::printf("connected %d of %d\n", connected, connections);
    return connected == connections ? 0 : 3;
}
