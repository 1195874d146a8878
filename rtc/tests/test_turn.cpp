// Relayed connections through Debian's coturn on the loopback address: TURN over
// UDP, TCP and TLS (through our own TLS tunnel, verified against a test CA).
#include "coturn_server.hpp"
#include "harness.hpp"
#include "send_roads.hpp"
#include "tls_tunnel.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

using namespace rtc;
using namespace rtctest;
using rtc::impl::LoopbackAnswerer;
using namespace std::chrono_literals;

namespace {

const std::string kTurnUser = "turnuser-x7q";
const std::string kTurnPass = "turnpass-y9z-secret";

struct LogCapture {
    std::mutex mutex;
    std::vector<std::string> lines;
    LogCapture() {
        rtc::InitLogger(LogLevel::Verbose, [this](LogLevel, std::string m) {
            std::lock_guard<std::mutex> l(mutex);
            if (getenv("TVRTC_TEST_LOG")) fprintf(stderr, "log: %s\n", m.c_str());
            lines.push_back(std::move(m));
        });
    }
    ~LogCapture() { rtc::InitLogger(LogLevel::Warning); }
    bool contains(const std::string& s) {
        std::lock_guard<std::mutex> l(mutex);
        for (const auto& line : lines)
            if (line.find(s) != std::string::npos) return true;
        return false;
    }
};

// While it lives, our connections offer only relayed candidates (the answerer only takes those
// with onlyRelayFromOfferer): no path bypasses the TURN server.
struct RelayOnly {
    explicit RelayOnly(bool on = true) { rtc::impl::testing::setForceRelayWithTurn(on); }
    ~RelayOnly() { rtc::impl::testing::setForceRelayWithTurn(false); }
};

// An answerer that takes only the offerer's relayed candidates: the one path is through the relay.
LoopbackAnswerer::Options relayOnlyAnswerer() {
    LoopbackAnswerer::Options o;
    o.onlyRelayFromOfferer = true;
    return o;
}

class Coturn : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        rtc::impl::testing::setLocalAddresses({"127.0.0.1"});
        if (!CoturnServer::installed()) return;
        const uint16_t relayMin = 49160 + uint16_t(getpid() % 1000) * 10;
        coturn = new CoturnServer({kTurnUser, kTurnPass, "torvel.test", relayMin, uint16_t(relayMin + 9)});
        port = coturn->port();
        tlsPort = coturn->tlsPort();
    }

    static void TearDownTestSuite() {
        delete coturn;
        coturn = nullptr;
    }

    void SetUp() override {
        if (coturn == nullptr) GTEST_SKIP() << "coturn (turnserver) is not installed";
        ASSERT_TRUE(coturn->started()) << "turnserver is installed but could not be run";
        ASSERT_TRUE(tcpPortOpen(port)) << "turnserver did not start";
    }

    // Connects through the given relay: we offer only relayed candidates and the answerer only
    // accepts those, so the only path that can work goes through the TURN server; our media must
    // leave by libnice's send over the relayed pair.
    void expectRelayedMedia(const IceServer& server) {
        RelayOnly relayOnly;
        LogCapture logs;
        Sender s({server});
        LoopbackAnswerer a(relayOnlyAnswerer());
        ASSERT_TRUE(connect(s, a, 20s));
        std::vector<std::string> ours;
        std::string offer;
        {
            std::lock_guard<std::mutex> l(s.mutex);
            ours = s.candidates;
            offer = s.offer;
        }
        const auto relay = std::count_if(ours.begin(), ours.end(),
                                         [](const std::string& c) { return c.find(" typ relay") != std::string::npos; });
        EXPECT_GE(relay, 1);
        EXPECT_EQ(relay, std::ptrdiff_t(ours.size()));
        SendRoadCounter roads(offer);
        EXPECT_EQ(s.sendFrames(25), 25);
        EXPECT_TRUE(a.waitRtpCount(25, 30s));
        EXPECT_GE(roads[SendRoadCounter::Road::Relayed], 25u);
        EXPECT_EQ(roads[SendRoadCounter::Road::Direct], 0u);
        EXPECT_EQ(roads[SendRoadCounter::Road::OtherThroughLibnice], 0u);
        EXPECT_EQ(a.rejectedPackets(), 0u);
        s.pc->close();
        // Secrets never reach the log.
        EXPECT_FALSE(logs.contains(kTurnUser));
        EXPECT_FALSE(logs.contains(kTurnPass));
        const auto p = offer.find("a=ice-pwd:");
        ASSERT_NE(p, std::string::npos);
        const std::string pwd = offer.substr(p + 10, offer.find('\r', p) - p - 10);
        EXPECT_FALSE(logs.contains(pwd));
        EXPECT_FALSE(logs.contains("v=0"));
    }

    // A relayed peer that sends nothing but ICE's checks and answers is kept past the peer
    // watch's limit (over TCP only libnice's keepalive time-out watches the peer).
    void expectQuietPeerKept(const IceServer& server) {
        RelayOnly relayOnly;
        Sender s({server});
        LoopbackAnswerer a(relayOnlyAnswerer());
        ASSERT_TRUE(connect(s, a, 20s));
        EXPECT_FALSE(s.waitState(PeerConnection::State::Failed, rtc::impl::IceTransport::kPeerSilenceLimit + 6s));
        EXPECT_EQ(s.sendFrames(5), 5);
        EXPECT_TRUE(a.waitRtpCount(5, 30s)) << "still connected";
    }

    static CoturnServer* coturn;
    static uint16_t port, tlsPort;
};

CoturnServer* Coturn::coturn = nullptr;
uint16_t Coturn::port = 0, Coturn::tlsPort = 0;

}  // namespace

TEST_F(Coturn, RelayOverUdp) {
    expectRelayedMedia(IceServer("127.0.0.1", port, kTurnUser, kTurnPass, IceServer::RelayType::TurnUdp));
}

TEST_F(Coturn, QuietRelayedPeerStaysConnected) {
    expectQuietPeerKept(IceServer("127.0.0.1", port, kTurnUser, kTurnPass, IceServer::RelayType::TurnUdp));
    expectQuietPeerKept(IceServer("127.0.0.1", port, kTurnUser, kTurnPass, IceServer::RelayType::TurnTcp));
}

TEST_F(Coturn, RelayOverTcp) {
    expectRelayedMedia(IceServer("127.0.0.1", port, kTurnUser, kTurnPass, IceServer::RelayType::TurnTcp));
}

TEST_F(Coturn, RelayOverTlsWithHostName) {
    rtc::SetTlsCaFile(coturn->caFile());
    // "localhost" is looked up off the caller's thread and is the name the certificate must carry.
    expectRelayedMedia(IceServer("turns:" + kTurnUser + ":" + kTurnPass + "@localhost:" + std::to_string(tlsPort)));
    rtc::SetTlsCaFile("");
}

TEST_F(Coturn, TlsRefusesUntrustedOrMisnamedServer) {
    struct Case {
        const char* what;
        std::string caFile;
        std::string host;
    } cases[] = {
        {"untrusted CA", "", "localhost"},
        {"name not in the certificate", coturn->caFile(), "127.0.0.1"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        rtc::SetTlsCaFile(c.caFile);
        Sender s({IceServer(c.host, tlsPort, kTurnUser, kTurnPass, IceServer::RelayType::TurnTls)});
        ASSERT_TRUE(s.offerAndGather(30s)) << c.what;
        std::lock_guard<std::mutex> l(s.mutex);
        for (const auto& cand : s.candidates) EXPECT_EQ(cand.find(" typ relay"), std::string::npos) << c.what;
        EXPECT_TRUE(logs.contains("rejected")) << c.what;
    }
    rtc::SetTlsCaFile("");
}

TEST_F(Coturn, WrongCredentialsGiveNoRelay) {
    Sender s({IceServer("127.0.0.1", port, kTurnUser, "wrong", IceServer::RelayType::TurnUdp)});
    ASSERT_TRUE(s.offerAndGather(30s));
    std::lock_guard<std::mutex> l(s.mutex);
    for (const auto& cand : s.candidates) EXPECT_EQ(cand.find(" typ relay"), std::string::npos);
    EXPECT_FALSE(s.candidates.empty()) << "host candidates still come";
}

TEST(TurnServerGone, WhileSendingOverTcpTheConnectionFailsCleanly) {
    // The relay's TCP connection ends under a stream of sends: libnice may hand its failure to
    // whichever call next takes its agent's lock, a send on the sending thread among them.
    if (!CoturnServer::installed()) GTEST_SKIP() << "coturn (turnserver) is not installed";
    rtc::impl::testing::setLocalAddresses({"127.0.0.1"});
    const uint16_t relayMin = 54160 + uint16_t(getpid() % 1000) * 10;
    auto server = std::make_unique<CoturnServer>(
        CoturnServer::Options{kTurnUser, kTurnPass, "torvel.test", relayMin, uint16_t(relayMin + 9)});
    ASSERT_TRUE(server->started());
    RelayOnly relayOnly;
    Sender s({IceServer("127.0.0.1", server->port(), kTurnUser, kTurnPass, IceServer::RelayType::TurnTcp)});
    LoopbackAnswerer a(relayOnlyAnswerer());
    ASSERT_TRUE(connect(s, a, 20s));
    std::atomic<bool> stop{false};
    std::thread sending([&] {
        while (!stop) s.sendFrames(1, 120, 1ms);
    });
    server.reset();
    EXPECT_TRUE(s.waitState(PeerConnection::State::Failed, 70s));
    stop = true;
    sending.join();
}

TEST(RelayThatGoesQuiet, GatheringStillCompletes) {
    // A "TURN server" that takes the TCP connection and drops it without a word:
    // libnice would wait for ever; gathering must still end.
    rtc::impl::testing::setLocalAddresses({"127.0.0.1"});
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::atomic<bool> stop{false};
    std::thread server([&] {
        while (!stop.load()) {
            pollfd p{lfd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                int c = ::accept(lfd, nullptr, nullptr);
                if (c >= 0) ::close(c);
            }
        }
    });
    Sender s({IceServer("127.0.0.1", ntohs(a.sin_port), kTurnUser, kTurnPass, IceServer::RelayType::TurnTcp)});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.offerAndGather(40s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    {
        std::lock_guard<std::mutex> l(s.mutex);
        EXPECT_FALSE(s.candidates.empty());
        EXPECT_EQ(s.events.back(), "gathering:2") << "nothing after Complete";
    }
    stop = true;
    server.join();
    ::close(lfd);
}

namespace {
std::set<std::string> threadIds() {
    std::set<std::string> ids;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(e.path().filename());
    return ids;
}

// CPU time (user + system) of the given threads of this process, in seconds.
double cpuSecondsOf(const std::set<std::string>& ids) {
    double ticks = 0;
    for (const auto& id : ids) {
        std::ifstream in("/proc/self/task/" + id + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string f;
        std::vector<std::string> v;
        while (fields >> f) v.push_back(f);
        if (v.size() > 12) ticks += std::stod(v[11]) + std::stod(v[12]);  // utime, stime
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
}
}  // namespace

TEST(TlsTunnelBridge, LocalSideHangingUpDuringTheHandshakeEndsItsBridge) {
    // A "TURN server" that takes the TCP connection and never answers the TLS
    // handshake; libnice's side of the bridge then hangs up (reset). The bridge must
    // end instead of polling a hung-up socket until the handshake times out.
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::atomic<bool> stop{false};
    std::vector<int> held;
    std::thread server([&] {
        while (!stop.load()) {
            pollfd p{lfd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                int c = ::accept(lfd, nullptr, nullptr);
                if (c >= 0) held.push_back(c);
            }
        }
    });
    {
        const auto others = threadIds();
        rtc::impl::TlsTunnel tunnel("localhost", "127.0.0.1", ntohs(a.sin_port), [](bool) {});
        std::set<std::string> tunnelThread;
        for (const auto& id : threadIds())
            if (!others.count(id)) tunnelThread.insert(id);
        ASSERT_EQ(tunnelThread.size(), 1u);
        int client = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in t{};
        t.sin_family = AF_INET;
        t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        t.sin_port = htons(tunnel.localPort());
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&t), sizeof t), 0);
        std::this_thread::sleep_for(200ms);  // taken by the bridge that waits for the handshake
        linger hard{1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(client);  // reset: the bridge's local socket reports a hang-up
        // Past the tunnel's own start-up (slow under sanitizers); a bridge left spinning
        // would spin until its handshake times out, 10 s after it started.
        std::this_thread::sleep_for(1s);
        const double before = cpuSecondsOf(tunnelThread);
        std::this_thread::sleep_for(1s);
        const double used = cpuSecondsOf(tunnelThread) - before;
        EXPECT_LT(used, 0.3) << "CPU seconds the tunnel's thread used in one idle second";
    }
    stop = true;
    server.join();
    for (int c : held) ::close(c);
    ::close(lfd);
}

// ---------------------------------------------------------------- closing with a relay

namespace {
// The network threads of the layer (the one running and any still closing).
std::set<std::string> networkThreads() {
    std::set<std::string> ids;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "rtc-network") ids.insert(e.path().filename());
    }
    return ids;
}

}  // namespace

TEST_F(Coturn, ClosedConnectionLeavesTheNetworkThreadIdle) {
    // After a close libnice keeps its sockets until its asynchronous close is done; a
    // socket nobody reads kept the network thread busy for seconds (with a relay).
    rtc::SetTlsCaFile(coturn->caFile());
    struct Case {
        const char* what;
        std::vector<IceServer> servers;
        bool onlyRelay;
    } cases[] = {
        {"TURN over UDP", {IceServer("127.0.0.1", port, kTurnUser, kTurnPass, IceServer::RelayType::TurnUdp)}, true},
        {"TURN over TLS", {IceServer("localhost", tlsPort, kTurnUser, kTurnPass, IceServer::RelayType::TurnTls)}, true},
        {"TURN configured, direct path",
         {IceServer("127.0.0.1", port, kTurnUser, kTurnPass, IceServer::RelayType::TurnUdp)},
         false},
        {"no TURN", {}, false},
    };
    for (const auto& c : cases) {
        Sender keep;  // the network thread runs on after the connection under test
        {
            RelayOnly relayOnly(c.onlyRelay);
            Sender s(c.servers);
            LoopbackAnswerer::Options o;
            o.onlyRelayFromOfferer = c.onlyRelay;
            LoopbackAnswerer a(o);
            ASSERT_TRUE(connect(s, a, 20s)) << c.what;
            EXPECT_EQ(s.sendFrames(10), 10) << c.what;
            s.pc->close();
        }
        const auto threads = networkThreads();
        ASSERT_FALSE(threads.empty()) << c.what;
        const double before = cpuSecondsOf(threads);
        std::this_thread::sleep_for(2500ms);
        EXPECT_LT(cpuSecondsOf(threads) - before, 0.5) << "CPU seconds of the network thread after closing, " << c.what;
    }
    rtc::SetTlsCaFile("");
}

TEST_F(Coturn, LastConnectionClosingReleasesItsRelayAndSockets) {
    // The loop runs on after its last connection until libnice's close is done: the
    // relay is released at the server (a refresh with lifetime 0) and the agent's
    // sockets are closed, every time.
    rtc::SetTlsCaFile(coturn->caFile());
    const IceServer::RelayType relays[] = {IceServer::RelayType::TurnUdp, IceServer::RelayType::TurnTcp,
                                           IceServer::RelayType::TurnTls};
    for (auto relay : relays) {
        const bool tls = relay == IceServer::RelayType::TurnTls;
        const IceServer server(tls ? "localhost" : "127.0.0.1", tls ? tlsPort : port, kTurnUser, kTurnPass, relay);
        auto session = [&] {
            RelayOnly relayOnly;
            Sender s({server});
            LoopbackAnswerer::Options o;
            o.onlyRelayFromOfferer = true;
            LoopbackAnswerer a(o);
            ASSERT_TRUE(connect(s, a, 20s));
            s.pc->close();
        };
        session();  // whatever stays for the process's life is opened by now
        std::this_thread::sleep_for(500ms);
        const size_t fdsBefore = openDescriptors();
        const size_t releasedBefore = coturn->releasedAllocations();
        constexpr int kSessions = 5;
        for (int i = 0; i < kSessions; ++i) session();
        size_t released = 0;
        for (int i = 0; i < 100; ++i) {
            released = coturn->releasedAllocations() - releasedBefore;
            if (released >= size_t(kSessions)) break;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_GE(released, size_t(kSessions)) << "relays released at the server, relay type " << int(relay);
        // A further connection takes over or joins the network thread of the last one.
        { Sender s; }
        for (int i = 0; i < 100 && openDescriptors() > fdsBefore; ++i) std::this_thread::sleep_for(50ms);
        EXPECT_LE(openDescriptors(), fdsBefore) << "relay type " << int(relay);
    }
    rtc::SetTlsCaFile("");
}
