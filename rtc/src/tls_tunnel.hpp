// TURN over TLS: libnice speaks TURN over plain TCP to a listener of ours on the
// loopback address; each connection it opens there is carried over a TLS
// connection of our own to the real TURN server, whose certificate chain and host
// name are verified.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace rtc::impl {

class TlsTunnel {
public:
    // `serverName` is the host the certificate must name (a DNS name or an IP
    // literal); `serverIp` the address to connect to. A first TLS connection is made
    // at once and `ready` is called (on the tunnel's thread) with whether it was
    // verified; that connection then serves the first client. Throws when no local
    // listener can be opened.
    TlsTunnel(std::string serverName, std::string serverIp, uint16_t serverPort, std::function<void(bool)> ready);
    ~TlsTunnel();  // stops and joins
    TlsTunnel(const TlsTunnel&) = delete;
    TlsTunnel& operator=(const TlsTunnel&) = delete;

    uint16_t localPort() const { return mLocalPort; }
    void stop();

private:
    void run();

    std::string mServerName, mServerIp;
    uint16_t mServerPort;
    std::function<void(bool)> mReady;
    uint16_t mLocalPort = 0;
    int mListenFd = -1;
    int mWakePipe[2] = {-1, -1};
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

}  // namespace rtc::impl
