// Turns configured ICE servers into numeric addresses for libnice.
#pragma once

#include "ice_transport.hpp"

#include <functional>
#include <string>
#include <vector>

namespace rtc::impl {

// Calls `done` with the usable servers and, for each, the TLS host name to verify
// ("" unless TURN over TLS). Numeric hosts are handled at once on the calling
// thread; host names are looked up on a thread of their own and `done` runs there.
void resolveIceServers(std::vector<IceServer> servers,
                       std::function<void(std::vector<ResolvedServer>, std::vector<std::string>)> done);

}  // namespace rtc::impl
