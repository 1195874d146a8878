// Connects several controlling ICE transports of the layer, each to a controlled libnice agent that
// stands for a listener's browser, through the impairing relay. Once connected, each far end withdraws
// its consent at a chosen moment (from then on it answers our checks with 403 Forbidden) and goes on
// sending datagrams; or, in the silent mode, it vanishes: the relay drops all it sends. Our receive
// callback reads every byte it is given, as DTLS would, and checks that it is what the far end sent.
//
// A fault of ours ends this process by a signal or with a sanitizer's report (the test runs it in a
// child and counts). Exit codes: 0 ran through; 4 a far end's agent aborted or crashed (on its own
// thread: nothing of ours was tested); 5 our receive callback was handed a buffer that is not what
// was sent (printed); 6 (silent) a connected transport did not report Failed within 60 s.
// Prints "connected C of N", "failed F of N" and, silent, "silent-to-failed-ms T..." (one per connection).
//
// Usage: tvrtc_consent_withdrawal_probe [name=value...], names (defaults):
//   connections (8), seed (1), withdraw-ms (1000; after the far end connected; 0 at once, in its state
//   change; -1 never), send-ms (1; a datagram from each far end this often once connected; 0 none),
//   silent (0; 1: the far ends vanish 1 s after ours connected), delay-ms, jitter-ms, loss, duplicate,
//   burst-ms (0; see udp_impairing_relay.hpp), answer-late-ms (0), then-ms (7000; how long the run goes
//   on after the withdrawal: our checks go out every 4 to 6 s, so by default each gets its 403).
#include "controlled_ice_peers.hpp"
#include "ice_transport.hpp"
#include "relayed_connections.hpp"
#include "udp_impairing_relay.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using rtc::impl::IceTransport;
using rtc::test::ControlledIcePeers;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPeerFaulted = 4;
constexpr int kBadBuffer = 5;
constexpr int kNotFailedInTime = 6;

// The far end's faults are the browser's, not the host's: they end the probe with kPeerFaulted.
void onFault(int signal) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::strcmp(name, ControlledIcePeers::kThreadName) == 0) {
        static const char text[] = "the controlled peer aborted or crashed\n";
        (void)!::write(2, text, sizeof text - 1);
        ::_exit(kPeerFaulted);
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void installFaultHandlers() {
    ::signal(SIGABRT, &onFault);
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer reports a segmentation fault itself, with the stack: left to it there.
    ::signal(SIGSEGV, &onFault);
#endif
}

std::atomic<uint32_t> gChecksum{0};

// On the network thread, for every datagram the layer hands up. A STUN message that libnice passed on
// as data is not a bad buffer; anything else must be the far end's datagram, byte for byte.
void checkReceived(const uint8_t* data, size_t size) {
    if (data == nullptr) {
        std::fprintf(stderr, "callback got NULL buffer with length %zu\n", size);
        ::_exit(kBadBuffer);
    }
    uint32_t sum = 0;
    bool sent = size == ControlledIcePeers::kDatagramSize;
    for (size_t i = 0; i < size; ++i) {
        sum = sum * 31 + data[i];
        sent = sent && data[i] == ControlledIcePeers::datagramByte(i);
    }
    if (!sent && !rtc::test::isStunMessage(data, size)) {
        std::fprintf(stderr, "callback got a buffer of length %zu that the far end did not send\n", size);
        ::_exit(kBadBuffer);
    }
    gChecksum.fetch_add(sum, std::memory_order_relaxed);
}

struct Connection {
    bool connected = false;  // ever
    bool failed = false;
    Clock::time_point failedAt;
};

std::mutex gMutex;
std::condition_variable gChanged;
std::vector<Connection> gConnections;  // under gMutex

std::map<std::string, std::string> parse(int argc, char** argv) {
    std::map<std::string, std::string> values;
    for (int i = 1; i < argc; ++i) {
        const char* equals = std::strchr(argv[i], '=');
        if (!equals) {
            std::fprintf(stderr, "not name=value: %s\n", argv[i]);
            std::exit(2);
        }
        values[std::string(argv[i], size_t(equals - argv[i]))] = equals + 1;
    }
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    const std::map<std::string, std::string> args = parse(argc, argv);
    auto number = [&](const char* name, double fallback) {
        const auto found = args.find(name);
        return found == args.end() ? fallback : std::atof(found->second.c_str());
    };
    rtc::test::RelayedConnections::Options options;
    options.count = size_t(number("connections", 8));
    options.seed = uint32_t(number("seed", 1));
    options.impairment.delayMs = unsigned(number("delay-ms", 0));
    options.impairment.jitterMs = unsigned(number("jitter-ms", 0));
    options.impairment.loss = number("loss", 0);
    options.impairment.duplicate = number("duplicate", 0);
    options.impairment.burstMs = unsigned(number("burst-ms", 0));
    options.answerLateMs = unsigned(number("answer-late-ms", 0));
    const bool silent = number("silent", 0) != 0;
    const auto thenMs = std::chrono::milliseconds(long(number("then-ms", 7000)));
    options.conduct.withdrawConsentAfterMs = silent ? -1 : int(number("withdraw-ms", 1000));
    options.conduct.sendEveryMs = unsigned(number("send-ms", 1));
    installFaultHandlers();

    gConnections.assign(options.count, Connection{});
    rtc::test::RelayedConnections::Callbacks callbacks;
    callbacks.stateChanged = [](size_t i, IceTransport::State s) {
        std::lock_guard<std::mutex> lock(gMutex);
        Connection& c = gConnections[i];
        if (s == IceTransport::State::Connected) c.connected = true;
        if (s == IceTransport::State::Failed && !c.failed) {
            c.failed = true;
            c.failedAt = Clock::now();
        }
        gChanged.notify_all();
    };
    callbacks.received = [](size_t, const uint8_t* data, size_t size) { checkReceived(data, size); };
    auto connections = std::make_unique<rtc::test::RelayedConnections>(options, callbacks);
    connections->start();

    auto all = [&](auto&& test) {
        for (const Connection& c : gConnections)
            if (!test(c)) return false;
        return true;
    };
    int code = 0;
    std::vector<long> silentToFailedMs;
    {
        std::unique_lock<std::mutex> lock(gMutex);
        gChanged.wait_for(lock, std::chrono::seconds(30), [&] {
            return all([](const Connection& c) { return c.connected || c.failed; });
        });
    }
    if (silent) {
        // Nomination goes on after the first pair connects: the far ends vanish once it is over.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const Clock::time_point silencedAt = Clock::now();
        for (size_t i = 0; i < options.count; ++i) connections->silence(i);
        std::unique_lock<std::mutex> lock(gMutex);
        gChanged.wait_for(lock, std::chrono::seconds(60), [&] {
            return all([](const Connection& c) { return !c.connected || c.failed; });
        });
        for (const Connection& c : gConnections) {
            if (!c.connected) continue;
            if (!c.failed) {
                code = kNotFailedInTime;
                continue;
            }
            silentToFailedMs.push_back(
                long(std::chrono::duration_cast<std::chrono::milliseconds>(c.failedAt - silencedAt).count()));
        }
    } else if (options.conduct.withdrawConsentAfterMs >= 0) {
        // A transport may carry on or fail on the 403s; the host must live either way.
        std::unique_lock<std::mutex> lock(gMutex);
        gChanged.wait_for(lock, std::chrono::milliseconds(options.conduct.withdrawConsentAfterMs) + thenMs,
                          [&] { return all([](const Connection& c) { return c.failed; }); });
    }
    int connected = 0, failed = 0;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        for (const Connection& c : gConnections) {
            connected += c.connected;
            failed += c.failed;
        }
    }
    connections.reset();
    std::printf("connected %d of %zu\nfailed %d of %zu\n", connected, options.count, failed, options.count);
    if (silent) {
        std::printf("silent-to-failed-ms");
        for (long ms : silentToFailedMs) std::printf(" %ld", ms);
        std::printf("\n");
    }
    std::printf("checksum %08x\n", unsigned(gChecksum.load()));
    return code;
}
