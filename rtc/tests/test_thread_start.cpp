// A thread the layer cannot start (the system is out of threads) fails the one
// connection or task that needed it, with a log line; nothing escapes as anything but
// the connection's documented error, and nothing is left behind.
#include "harness.hpp"
#include "refused_thread_starts.hpp"
#include "tls_tunnel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

using namespace rtc;
using namespace rtctest;
using namespace std::chrono_literals;

namespace {

struct Logs {
    std::mutex mutex;
    std::vector<std::string> lines;
    Logs() {
        rtc::InitLogger(LogLevel::Warning, [this](LogLevel, std::string m) {
            std::lock_guard<std::mutex> l(mutex);
            lines.push_back(std::move(m));
        });
    }
    ~Logs() { rtc::InitLogger(LogLevel::Warning); }
    size_t count(const std::string& s) {
        std::lock_guard<std::mutex> l(mutex);
        return size_t(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return line.find(s) != std::string::npos; }));
    }
    bool contains(const std::string& s) { return count(s) > 0; }
};

}  // namespace

TEST(ThreadStart, RefusedThreadFailsOnlyTheConnectionThatNeededIt) {
    struct Case {
        const char* what;
        bool loopRunning;  // else the network thread is the first one a connection starts
        const char* line;
    } cases[] = {
        {"network thread", false, "network thread could not start: "},
        {"callback thread", true, "callback thread could not start: "},
    };
    for (const auto& c : cases) {
        Logs logs;
        std::optional<Sender> other;
        if (c.loopRunning) other.emplace();
        {
            RefusedThreadStarts refused;
            ASSERT_TRUE(refused.isActive());
            EXPECT_THROW(Sender{}, std::runtime_error) << c.what;
        }
        EXPECT_TRUE(logs.contains(c.line)) << c.what;
        // The next connection, and the one already there, work as ever.
        Sender next;
        impl::LoopbackAnswerer a(impl::LoopbackAnswerer::Options{});
        EXPECT_TRUE(connect(next, a)) << c.what;
        if (other) {
            EXPECT_TRUE(other->offerAndGather()) << c.what;
        }
    }
}

TEST(ThreadStart, RefusedTunnelThreadLeavesNoDescriptorAndGatheringGoesOn) {
    Logs logs;
    rtc::impl::testing::setLocalAddresses({"127.0.0.1"});
    const size_t before = openDescriptors();
    {
        RefusedThreadStarts refused;
        ASSERT_TRUE(refused.isActive());
        EXPECT_THROW(impl::TlsTunnel("localhost", "127.0.0.1", 5349, [](bool) {}), std::runtime_error);
    }
    EXPECT_EQ(openDescriptors(), before) << "the tunnel's listener and wake pipe are closed";
    EXPECT_TRUE(logs.contains("TURN TLS tunnel thread could not start: "));

    // Within a connection, its threads already running: the TLS relay is left out, gathering
    // completes without it.
    const size_t refusedBefore = logs.count("TURN TLS tunnel thread could not start: ");
    Sender s({IceServer("127.0.0.1", 5349, "u", "p", IceServer::RelayType::TurnTls)});
    {
        RefusedThreadStarts refused;
        ASSERT_TRUE(refused.isActive());
        EXPECT_TRUE(s.offerAndGather(10s));
    }
    std::lock_guard<std::mutex> l(s.mutex);
    EXPECT_FALSE(s.candidates.empty()) << "host candidates still come";
    EXPECT_GT(logs.count("TURN TLS tunnel thread could not start: "), refusedBefore);
}
