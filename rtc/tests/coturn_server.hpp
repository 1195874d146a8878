// Debian's coturn (turnserver) on 127.0.0.1 for the TURN tests and the close benchmark.
#pragma once

#include "test_util.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace rtctest {

// A turnserver child process with long-term credentials, listening for UDP and TCP on one port
// and for TLS (a certificate for "localhost" from a test CA) on another, relaying on 127.0.0.1
// only, logging verbosely into its own temporary folder. The constructor waits up to 5 s for both
// listeners; the destructor stops the child and waits for it. Used by one thread at a time.
class CoturnServer {
public:
    static constexpr const char* kBinary = "/usr/bin/turnserver";

    struct Options {
        std::string user, password, realm;
        uint16_t relayMinPort = 0, relayMaxPort = 0;
    };

    static bool installed();

    // The server ends with the thread that makes it, however that ends (tests/common/TiedChild.h):
    // make it on a thread that outlives it.
    explicit CoturnServer(const Options& options);
    ~CoturnServer();
    CoturnServer(const CoturnServer&) = delete;
    CoturnServer& operator=(const CoturnServer&) = delete;

    bool started() const { return mPid > 0; }
    uint16_t port() const { return mPort; }
    uint16_t tlsPort() const { return mTlsPort; }
    // The test CA the TLS listener's certificate is signed by.
    std::string caFile() const { return mDir.path() + "/ca.pem"; }
    // Allocations the server has seen released so far (a refresh with lifetime 0), from its log.
    size_t releasedAllocations() const;

private:
    TempDir mDir;
    uint16_t mPort = 0, mTlsPort = 0;
    pid_t mPid = -1;
};

// Whether something accepts TCP connections on 127.0.0.1:port.
bool tcpPortOpen(uint16_t port);

}  // namespace rtctest
