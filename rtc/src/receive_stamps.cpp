#include "receive_stamps.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <ctime>

namespace rtc::impl {

namespace {

// The first call turns the socket's stamps on and answers ENOENT until a datagram has been
// read: that is "nothing yet".
int64_t lastStamp(int fd) {
    timespec ts{};
    if (::ioctl(fd, SIOCGSTAMPNS, &ts) != 0) return 0;
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

bool ReceiveStamps::isDatagramSocket(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM;
}

bool ReceiveStamps::arrivedSince(const std::vector<int>& fds) {
    std::vector<std::pair<int, int64_t>> now;
    now.reserve(fds.size());
    bool arrived = false;
    for (const int fd : fds) {
        const int64_t stamp = lastStamp(fd);
        int64_t before = 0;
        for (const auto& [seenFd, seenStamp] : mLast)
            if (seenFd == fd) before = seenStamp;
        // Only a change counts: the stamp is wall-clock time, which may be set back or forth.
        if (stamp != 0 && stamp != before) arrived = true;
        now.emplace_back(fd, stamp);
    }
    mLast = std::move(now);
    return arrived;
}

}  // namespace rtc::impl
