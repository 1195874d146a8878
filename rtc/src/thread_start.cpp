#include "thread_start.hpp"

#include "log.hpp"
#include "test_seams.hpp"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace rtc::impl {

namespace {
std::atomic<int> gRefusedStarts{0};
}  // namespace

namespace testing {
void refuseThreadStarts(int count) { gRefusedStarts.store(count); }
}  // namespace testing

std::thread startThread(const char* name, const std::string& what, std::function<void()> body) {
    try {
        for (int n = gRefusedStarts.load(); n > 0;) {
            if (gRefusedStarts.compare_exchange_weak(n, n - 1))
                throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
        }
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
