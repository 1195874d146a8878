// Starting a named thread of this library, where a failed start is an ordinary error.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace rtc::impl {

// Starts `body` on a new thread named `name` (at most 15 characters). When the system
// refuses the thread, logs "<what> could not start: <reason>" and throws
// std::runtime_error with that text, so that the one connection or task that needed
// it fails and nothing else does.
std::thread startThread(const char* name, const std::string& what, std::function<void()> body);

}  // namespace rtc::impl
