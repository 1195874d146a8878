// Connects several controlling ICE transports of the layer at once, each to a controlled libnice agent
// that stands for a browser, through a relay that delays, reorders, drops, duplicates and rebinds their
// checks. A controlling agent that libnice aborts ends this process with SIGABRT (the test runs it in
// a child and counts); an abort of a controlled agent (on its own thread) ends it with exit code 4.
// Prints how many connections got through and exits 0 when all did, 3 when one did not.
// Usage: tvrtc_ice_nomination_probe [connections] [seed] [delay-ms] [jitter-ms] [loss] [duplicate] [rebind-ms]
//        [answer-late-ms] [rebind-for-ms]
#include "controlled_ice_peers.hpp"
#include "ice_transport.hpp"
#include "relayed_connections.hpp"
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
#include <string>
#include <thread>
#include <vector>

using rtc::impl::IceTransport;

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

std::mutex gMutex;
std::condition_variable gChanged;
std::vector<IceTransport::State> gStates;  // under gMutex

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

    rtc::test::RelayedConnections::Options options;
    options.count = size_t(connections);
    options.seed = seed;
    options.impairment = impairment;
    options.answerLateMs = answerLateMs;
    gStates.assign(options.count, IceTransport::State::New);
    rtc::test::RelayedConnections::Callbacks callbacks;
    callbacks.stateChanged = [](size_t i, IceTransport::State s) {
        std::lock_guard<std::mutex> lock(gMutex);
        gStates[i] = s;
        gChanged.notify_all();
    };
    auto all = std::make_unique<rtc::test::RelayedConnections>(options, callbacks);
    all->start();

    auto settled = [&] {
        for (IceTransport::State s : gStates)
            if (s != IceTransport::State::Connected && s != IceTransport::State::Failed) return false;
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
        for (IceTransport::State s : gStates) connected += s == IceTransport::State::Connected;
    }
    all.reset();
    std::printf("connected %d of %d\n", connected, connections);
    return connected == connections ? 0 : 3;
}
