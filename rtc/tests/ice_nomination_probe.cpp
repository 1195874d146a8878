// Connects several controlling ICE transports of the layer at once, each to a controlled one,
// through a relay that delays, reorders, drops and duplicates their checks. A controlling agent
// that libnice aborts ends this process with SIGABRT: the test runs it in a child and counts.
// Prints how many connections got through and exits 0 when all did, 3 when one did not.
// Usage: tvrtc_ice_nomination_probe [connections] [seed] [delay-ms] [jitter-ms] [loss] [duplicate] [rebind-ms] [answer-late-ms]
//        [rebind-for-ms]
#include "ice_transport.hpp"
#include "netloop.hpp"
#include "udp_impairing_relay.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

using rtc::impl::IceTransport;
using rtc::impl::NetLoop;

namespace {

struct Side {
    bool controlling = false;
    std::unique_ptr<IceTransport> ice;
    IceTransport::State state = IceTransport::State::New;
};

struct Connection {
    Side controlling, controlled;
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

    // Two host candidates a side: four pairs per connection, of two foundations each way.
    rtc::impl::testing::setLocalAddresses({"127.0.0.1", "127.0.0.2"});
    auto relay = std::make_unique<rtc::test::UdpImpairingRelay>(impairment, seed);
    std::shared_ptr<NetLoop> loop = NetLoop::acquire();
    std::vector<Connection> all(static_cast<size_t>(connections));
    std::mt19937 random(seed ^ 0x5bd1e995u);  // the loop thread's, after the start below

    // Each candidate reaches the other side through its relay socket, after a while of its own:
    // checks start before all candidates are known, as with trickling listeners.
    auto deliver = [&](Side* to, const std::string& line) {
        rtc::Candidate real(line);
        const uint16_t port = relay->add(real.address(), real.port());
        if (port == 0) return;
        const std::string stand = "candidate:" + real.foundation() + " 1 UDP " + std::to_string(real.priority()) +
                                  " 127.0.0.1 " + std::to_string(port) + " typ host";
        const bool toControlling = to->controlling;
        const unsigned laterMs = std::uniform_int_distribution<unsigned>(0, 300)(random) + (toControlling ? answerLateMs : 0);
        loop->addTimer(laterMs, [to, stand] {
            if (to->ice) to->ice->addRemoteCandidate(rtc::Candidate(stand));
        });
    };
    auto callbacks = [&](Side* self, Side* other) {
        IceTransport::Callbacks c;
        c.candidate = [&deliver, other](const std::string& line) { deliver(other, line); };
        c.stateChanged = [self](IceTransport::State s) {
            std::lock_guard<std::mutex> lock(gMutex);
            self->state = s;
            gChanged.notify_all();
        };
        return c;
    };
    loop->runSync([&] {
        for (Connection& c : all) {
            c.controlling.controlling = true;
            c.controlling.ice = std::make_unique<IceTransport>(loop, true, callbacks(&c.controlling, &c.controlled));
            c.controlled.ice = std::make_unique<IceTransport>(loop, false, callbacks(&c.controlled, &c.controlling));
            c.controlled.ice->setRemoteCredentials(c.controlling.ice->localUfrag(), c.controlling.ice->localPwd());
            Side* side = &c.controlling;
            const std::string ufrag = c.controlled.ice->localUfrag(), pwd = c.controlled.ice->localPwd();
            loop->addTimer(std::uniform_int_distribution<unsigned>(0, answerLateMs)(random), [side, ufrag, pwd] {
                if (side->ice) side->ice->setRemoteCredentials(ufrag, pwd);
            });
        }
        for (Connection& c : all) {
            c.controlling.ice->gather({});
            c.controlled.ice->gather({});
        }
    });

    auto settled = [&] {
        for (const Connection& c : all)
            if (c.controlling.state != IceTransport::State::Connected && c.controlling.state != IceTransport::State::Failed)
                return false;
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
        for (const Connection& c : all) connected += c.controlling.state == IceTransport::State::Connected;
    }
    loop->runSync([&] {
        for (Connection& c : all) {
            c.controlling.ice.reset();
            c.controlled.ice.reset();
        }
    });
    loop.reset();
    relay.reset();
    std::printf("connected %d of %d\n", connected, connections);
    return connected == connections ? 0 : 3;
}
