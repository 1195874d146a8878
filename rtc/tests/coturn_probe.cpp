// A process that keeps a CoturnServer (the TURN tests' fixture) running until it is killed, as a
// TURN test does until it ends: test_coturn_lifetime.cpp kills it the way a crash, a sanitizer's
// abort or a time-out ends a test. Prints "up <port> <CA file>" once the server listens (the CA
// file's folder is the server's, which the killed probe leaves behind).
#include "coturn_server.hpp"

#include <unistd.h>

#include <cstdio>

int main() {
    using rtctest::CoturnServer;
    if (!CoturnServer::installed()) return 77;
    const uint16_t relayMin = 49160 + uint16_t(getpid() % 1000) * 10;
    CoturnServer server({"probe", "probe-secret", "torvel.test", relayMin, uint16_t(relayMin + 9)});
    if (!server.started() || !rtctest::tcpPortOpen(server.port())) return 1;
    std::printf("up %u %s\n", unsigned(server.port()), server.caFile().c_str());
    std::fflush(stdout);
    for (;;) pause();
}
