// Counts, per road, the packets one connection's ICE transport sends (told apart by its local
// ICE user fragment, found in its offer), from the counter's making to its end. One at a time.
#pragma once

#include "ice_transport.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

namespace rtctest {

class SendRoadCounter {
public:
    using Road = rtc::impl::testing::SendRoad;

    explicit SendRoadCounter(const std::string& offer) {
        const auto p = offer.find("a=ice-ufrag:");
        {
            // Under the lock: a connection of the test may be sending (and recording) already.
            std::lock_guard<std::mutex> l(mutex());
            ufrag() = p != std::string::npos ? offer.substr(p + 12, offer.find('\r', p) - p - 12) : std::string();
            counts() = {};
        }
        rtc::impl::testing::setSendObserver(&record);
    }
    ~SendRoadCounter() { rtc::impl::testing::setSendObserver(nullptr); }
    SendRoadCounter(const SendRoadCounter&) = delete;
    SendRoadCounter& operator=(const SendRoadCounter&) = delete;

    uint64_t operator[](Road road) const {
        std::lock_guard<std::mutex> l(mutex());
        return counts()[size_t(road)];
    }

private:
    static void record(const std::string& from, Road road) {
        std::lock_guard<std::mutex> l(mutex());
        if (from == ufrag()) ++counts()[size_t(road)];
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::string& ufrag() {
        static std::string u;
        return u;
    }
    static std::array<uint64_t, 3>& counts() {
        static std::array<uint64_t, 3> c{};
        return c;
    }
};

}  // namespace rtctest
