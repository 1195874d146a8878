#include "resolver.hpp"

#include "log.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <thread>

namespace rtc::impl {

namespace {

bool isNumeric(const std::string& host) {
    in_addr a4;
    in6_addr a6;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Numeric address for `host`, IPv4 preferred; "" when it does not resolve.
std::string lookup(const std::string& host) {
    if (isNumeric(host)) return host;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return {};
    std::string v4, v6;
    for (addrinfo* a = res; a; a = a->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {0};
        if (a->ai_family == AF_INET && v4.empty()) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
            v4 = buf;
        } else if (a->ai_family == AF_INET6 && v6.empty()) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
            v6 = buf;
        }
    }
    freeaddrinfo(res);
    return v4.empty() ? v6 : v4;
}

void resolveAll(const std::vector<IceServer>& servers, std::vector<ResolvedServer>& out, std::vector<std::string>& tls) {
    for (const auto& s : servers) {
        const std::string label = s.hostname + ":" + std::to_string(s.port);
        std::string ip = lookup(s.hostname);
        if (ip.empty()) {
            logWarning("ICE server " + label + " does not resolve, skipped");
            continue;
        }
        ResolvedServer r;
        r.type = s.type;
        r.ip = ip;
        r.port = s.port;
        r.username = s.username;
        r.password = s.password;
        r.tcp = s.type == IceServer::Type::Turn && s.relayType == IceServer::RelayType::TurnTcp;
        r.label = label;
        out.push_back(std::move(r));
        tls.push_back(s.type == IceServer::Type::Turn && s.relayType == IceServer::RelayType::TurnTls ? s.hostname
                                                                                                     : std::string());
    }
}

}  // namespace

void resolveIceServers(std::vector<IceServer> servers,
                       std::function<void(std::vector<ResolvedServer>, std::vector<std::string>)> done) {
    bool allNumeric = true;
    for (const auto& s : servers) allNumeric = allNumeric && isNumeric(s.hostname);
    if (allNumeric) {
        std::vector<ResolvedServer> out;
        std::vector<std::string> tls;
        resolveAll(servers, out, tls);
        done(std::move(out), std::move(tls));
        return;
    }
    // Detached: a slow resolver must not hold up close(); `done` only posts work that
    // checks the connection is still there.
    std::thread([servers = std::move(servers), done = std::move(done)] {
        std::vector<ResolvedServer> out;
        std::vector<std::string> tls;
        resolveAll(servers, out, tls);
        done(std::move(out), std::move(tls));
    }).detach();
}

}  // namespace rtc::impl
