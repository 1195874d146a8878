// Seams through which the tests make timing-dependent paths of a connection
// repeatable. Unset, they change nothing.
#pragma once

#include <functional>

namespace rtc::impl::testing {

// Connect time-out of connections made from now on; 0 restores the default (30 s).
void setConnectTimeoutMs(unsigned ms);

// Runs on the network thread after a DTLS handshake has finished and before the
// connection decides whether it opens; empty removes it.
void setBeforeOpenHook(std::function<void()> hook);

}  // namespace rtc::impl::testing
