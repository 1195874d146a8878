// What the peer watch counts as heard: a datagram read from a socket since the last look, by
// whoever read it, and nothing twice.
#include "receive_stamps.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct UdpPair {
    int to = ::socket(AF_INET, SOCK_DGRAM, 0);
    int from = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    UdpPair() {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(to, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::getsockname(to, reinterpret_cast<sockaddr*>(&address), &length), 0);
    }
    ~UdpPair() {
        ::close(to);
        ::close(from);
    }
    // Sends one datagram and reads it on the receiving side (blocking), as libnice would.
    void deliver() {
        ASSERT_EQ(::sendto(from, "x", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address), 1);
        char byte;
        ASSERT_EQ(::recv(to, &byte, 1, 0), 1);
    }
};

}  // namespace

TEST(ReceiveStamps, CountsEachDatagramReadOnceOnAnyOfTheSockets) {
    UdpPair first, second;
    rtc::impl::ReceiveStamps stamps;
    const std::vector<int> fds{first.to, second.to};
    EXPECT_FALSE(stamps.arrivedSince(fds)) << "nothing read yet";
    first.deliver();
    EXPECT_TRUE(stamps.arrivedSince(fds));
    EXPECT_FALSE(stamps.arrivedSince(fds)) << "the same datagram counted twice";
    second.deliver();
    EXPECT_TRUE(stamps.arrivedSince(fds));
    // Read through another descriptor of the same socket (our duplicate of libnice's).
    const int duplicate = ::dup(first.to);
    first.deliver();
    EXPECT_TRUE(stamps.arrivedSince({duplicate, second.to}));
    EXPECT_FALSE(stamps.arrivedSince({duplicate, second.to}));
    ::close(duplicate);
}

TEST(ReceiveStamps, TellsDatagramFromStreamSockets) {
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_TRUE(rtc::impl::ReceiveStamps::isDatagramSocket(udp));
    EXPECT_FALSE(rtc::impl::ReceiveStamps::isDatagramSocket(tcp));
    EXPECT_FALSE(rtc::impl::ReceiveStamps::isDatagramSocket(-1));
    ::close(udp);
    ::close(tcp);
}
