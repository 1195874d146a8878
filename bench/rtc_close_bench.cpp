// Closing connections of the WebRTC layer, against Debian's coturn on 127.0.0.1.
//
// - BM_NetworkCpuAfterClose/<case>: one connection (TURN over UDP, TURN over TLS, TURN
//   configured but a direct path, no TURN) is set up, carries a few packets and is
//   closed while a second connection keeps the network thread running. Counter
//   "net_cpu_s": CPU seconds the network thread spends in the 2.5 s after the close,
//   read from that thread's own CPU clock. Goal: at most 0.05 s in every case.
// - BM_Sessions50/<relay>: 50 relayed sessions one after another, each the last
//   connection of the process (the network thread stops after each). Counters
//   "fd_growth": descriptors open afterwards minus before; "released": allocations
//   the TURN server saw released (a refresh with lifetime 0), of 50.
#include "coturn_server.hpp"
#include "harness.hpp"
#include "ice_transport.hpp"
#include "netloop.hpp"

#include <benchmark/benchmark.h>

#include <pthread.h>

#include <ctime>
#include <memory>
#include <filesystem>

using namespace rtc;
using namespace rtctest;
using namespace std::chrono_literals;

namespace {

const std::string kUser = "benchuser", kPass = "benchpass";

// Started on first use; stopped when the program exits.
CoturnServer& turn() {
    static const std::unique_ptr<CoturnServer> t = [] {
        rtc::impl::testing::setLocalAddresses({"127.0.0.1"});
        auto server = std::make_unique<CoturnServer>(CoturnServer::Options{kUser, kPass, "torvel.bench", 52000, 52999});
        rtc::SetTlsCaFile(server->caFile());
        return server;
    }();
    return *t;
}

double seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::vector<IceServer> serversFor(int c) {
    auto& t = turn();
    switch (c) {
        case 0: return {IceServer("127.0.0.1", t.port(), kUser, kPass, IceServer::RelayType::TurnUdp)};
        case 1: return {IceServer("localhost", t.tlsPort(), kUser, kPass, IceServer::RelayType::TurnTls)};
        case 2: return {IceServer("127.0.0.1", t.port(), kUser, kPass, IceServer::RelayType::TurnUdp)};
        default: return {};
    }
}

void BM_NetworkCpuAfterClose(benchmark::State& state) {
    const int c = int(state.range(0));
    const char* names[] = {"TURN/UDP", "TURN/TLS", "TURN configured, direct path", "no TURN"};
    state.SetLabel(names[c]);
    if (!CoturnServer::installed()) {
        state.SkipWithError("coturn (turnserver) is not installed");
        return;
    }
    double total = 0, worst = 0;
    for (auto _ : state) {
        Sender keep;  // keeps the network thread running after the close
        clockid_t clock{};
        impl::NetLoop::acquire()->runSync([&clock] { pthread_getcpuclockid(pthread_self(), &clock); });
        {
            Sender s(serversFor(c));
            impl::LoopbackAnswerer::Options o;
            o.onlyRelayFromOfferer = c == 0 || c == 1;
            impl::LoopbackAnswerer a(o);
            if (!connect(s, a, 20s)) {
                state.SkipWithError("no connection");
                return;
            }
            s.sendFrames(10);
            s.pc->close();
        }
        const double before = seconds(clock);
        std::this_thread::sleep_for(2500ms);
        const double used = seconds(clock) - before;
        total += used;
        worst = std::max(worst, used);
    }
    state.counters["net_cpu_s"] = total / double(state.iterations());
    state.counters["net_cpu_s_worst"] = worst;
}
BENCHMARK(BM_NetworkCpuAfterClose)->DenseRange(0, 3)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t openDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

void BM_Sessions50(benchmark::State& state) {
    const bool tcp = state.range(0) == 1;
    state.SetLabel(tcp ? "TURN/TCP" : "TURN/UDP");
    if (!CoturnServer::installed()) {
        state.SkipWithError("coturn (turnserver) is not installed");
        return;
    }
    auto& t = turn();
    const IceServer server("127.0.0.1", t.port(), kUser, kPass,
                           tcp ? IceServer::RelayType::TurnTcp : IceServer::RelayType::TurnUdp);
    auto session = [&] {
        Sender s({server});
        impl::LoopbackAnswerer::Options o;
        o.onlyRelayFromOfferer = true;
        impl::LoopbackAnswerer a(o);
        const bool ok = connect(s, a, 20s);
        s.pc->close();
        return ok;
    };
    session();  // what lives as long as the process is open by now
    std::this_thread::sleep_for(500ms);
    for (auto _ : state) {
        const size_t fds = openDescriptors();
        const size_t released = t.releasedAllocations();
        for (int i = 0; i < 50; ++i)
            if (!session()) {
                state.SkipWithError("no connection");
                return;
            }
        { Sender s; }
        std::this_thread::sleep_for(2s);  // the close time-out of the last one
        state.counters["fd_growth"] = double(openDescriptors()) - double(fds);
        state.counters["released"] = double(t.releasedAllocations() - released);
    }
}
BENCHMARK(BM_Sessions50)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
