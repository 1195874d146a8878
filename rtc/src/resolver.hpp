// Turns configured ICE servers into numeric addresses for libnice.
#pragma once

#include "ice_transport.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rtc::impl {

// One connection's look-up of its ICE servers. Network thread only: it is started,
// cancelled and reports there. Numeric hosts are taken as they are; host names go to
// GLib's resolver, whose own worker threads do the blocking part and which can be
// cancelled, so that nothing of ours waits for or outlives a slow name server.
class ServerResolver {
public:
    // The usable servers and, for each, the TLS host name to verify ("" unless TURN
    // over TLS), in the configured order.
    using Done = std::function<void(std::vector<ResolvedServer>, std::vector<std::string>)>;

    // `done` runs once on the network thread (at once when every host is numeric),
    // never after cancel().
    static std::shared_ptr<ServerResolver> start(std::vector<IceServer> servers, Done done);
    ~ServerResolver();  // cancels
    ServerResolver(const ServerResolver&) = delete;
    ServerResolver& operator=(const ServerResolver&) = delete;

    void cancel();

    struct State;

private:
    ServerResolver() = default;
    std::shared_ptr<State> mState;
};

}  // namespace rtc::impl
