/*
 * Starts a thread that names itself before running its body, turning a refused start into a logged
 * std::runtime_error.
 */
#include "thread_start.hpp"

#include "log.hpp"

#include <pthread.h>

#include <stdexcept>
#include <system_error>

namespace rtc::impl {

std::thread startThread(const char* name, const std::string& what, std::function<void()> body) {
    try {
        // Only the name pointer is captured, so its text must outlive the thread's start.
        return std::thread([name, body = std::move(body)] {
            pthread_setname_np(pthread_self(), name);
            body();
        });
    } catch (const std::system_error& e) {
        const std::string message = what + " could not start: " + e.what();
        logError(message);
        throw std::runtime_error(message);
    }
}

}  // namespace rtc::impl
