/*
 * Relays UDP datagrams between real candidates through one loopback socket per candidate, on a
 * single relay thread that polls every such socket plus a wake pipe. For each datagram it looks up
 * the sender's newest stand by source address and queues a copy with a due time drawn from the
 * impairment settings. After each poll it sends everything now due, in due-time order, from the
 * sender's stand to the target's real address. add() and silence() touch only the mutex-guarded
 * tables and write to the pipe. Pending packets, the random engine and the burst start stay on the
 * relay thread.
 */
#include "udp_impairing_relay.hpp"

#include "thread_start.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace rtc::test {

// Requires the full 20-byte header, the two top bits of the first byte clear, and bytes 4 to 7
// equal to the magic cookie; a shorter datagram returns false before any byte is read.
bool isStunMessage(const uint8_t* data, size_t size) {
    return size >= 20 && (data[0] & 0xc0) == 0 && data[4] == 0x21 && data[5] == 0x12 && data[6] == 0xa4 &&
           data[7] == 0x42;
}

namespace {

// Packs the IPv4 address and port, both in network byte order, into one 48-bit key shared by
// mByReal and mSilenced.
uint64_t key(const sockaddr_in& a) { return (uint64_t(a.sin_addr.s_addr) << 16) | a.sin_port; }

// A STUN message of the error-response class (class bits 0x0110).
bool isStunErrorResponse(const std::vector<uint8_t>& d) {
    return isStunMessage(d.data(), d.size()) && ((d[0] << 8 | d[1]) & 0x0110) == 0x0110;
}

// Monotonic microseconds, so due times don't move when the wall clock is changed.
int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

UdpImpairingRelay::UdpImpairingRelay(Impairment impairment, uint32_t seed) : mImpairment(impairment), mRandom(seed) {
    // The pipe is non-blocking so the thread's drain loop stops at empty instead of blocking; a
    // failure throws before any thread exists.
    if (::pipe2(mWake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("relay: no pipe");
    // Started last, once the pipe exists, because run() polls mWake[0] at once.
    mThread = impl::startThread("ice-relay", "the relay", [this] { run(); });
}

UdpImpairingRelay::~UdpImpairingRelay() {
    const char quit = 'q';
    (void)!::write(mWake[1], &quit, 1);
    // Joined before any descriptor is closed, since until run() returns the thread polls and sends
    // on them.
    mThread.join();
    // Also closes stands superseded by rebind(), which stay in mStands.
    for (const Stand& s : mStands) ::close(s.fd);
    ::close(mWake[0]);
    ::close(mWake[1]);
}

uint16_t UdpImpairingRelay::add(const std::string& ip, uint16_t port) {
    sockaddr_in real{};
    real.sin_family = AF_INET;
    real.sin_port = htons(port);
    // 0 signals failure, because a bound ephemeral port is never 0.
    if (ip.empty() || ::inet_pton(AF_INET, ip.c_str(), &real.sin_addr) != 1) return 0;
    uint16_t standPort = 0;
    if (openStand(real, &standPort) < 0) return 0;
    const char again = 'a';  // the relay thread polls the new socket from now on
    (void)!::write(mWake[1], &again, 1);
    return standPort;
}

void UdpImpairingRelay::silence(const std::string& ip, uint16_t port) {
    sockaddr_in real{};
    real.sin_family = AF_INET;
    real.sin_port = htons(port);
    // Silencing an address never added changes nothing, since run() already drops packets from
    // senders without a stand.
    if (::inet_pton(AF_INET, ip.c_str(), &real.sin_addr) != 1) return;
    std::lock_guard<std::mutex> lock(mMutex);
    mSilenced.insert(key(real));
}

int UdpImpairingRelay::openStand(const sockaddr_in& real, uint16_t* port) {
    Stand stand;
    stand.real = real;
    stand.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port, which getsockname then reports.
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof any;
    if (stand.fd < 0 || ::bind(stand.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        ::getsockname(stand.fd, reinterpret_cast<sockaddr*>(&any), &length) != 0) {
        if (stand.fd >= 0) ::close(stand.fd);
        return -1;
    }
    if (port) *port = ntohs(any.sin_port);
    std::lock_guard<std::mutex> lock(mMutex);
    // The key now points at the new stand, so later packets from this candidate leave from it;
    // older stands stay in mStands and keep receiving, so replies to an old mapping still get
    // through.
    mByReal[key(real)] = mStands.size();
    mStands.push_back(stand);
    return stand.fd;
}

void UdpImpairingRelay::rebind() {
    std::vector<sockaddr_in> reals;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Addresses are copied under the lock and the stands opened outside it, because openStand
        // takes mMutex itself.
        for (const auto& entry : mByReal) reals.push_back(mStands[entry.second].real);
    }
    // A failed open is ignored: the candidate keeps sending from its previous stand.
    for (const sockaddr_in& real : reals) openStand(real, nullptr);
}

void UdpImpairingRelay::schedule(int fd, const sockaddr_in& to, const uint8_t* data, size_t size, int64_t now) {
    std::uniform_real_distribution<double> share(0, 1);
    // With loss 0.1, a draw below 0.1 drops the datagram before any copy is made, about one in
    // ten.
    if (share(mRandom) < mImpairment.loss) return;
    const int copies = share(mRandom) < mImpairment.duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
        // Each copy draws its own jitter, so a duplicate may leave before or after the original.
        const unsigned jitter =
            mImpairment.jitterMs ? std::uniform_int_distribution<unsigned>(0, mImpairment.jitterMs)(mRandom) : 0;
        int64_t due = now + int64_t(mImpairment.delayMs + jitter) * 1000;
        if (mImpairment.burstMs) {  // held until the burst after it is due
            const int64_t period = int64_t(mImpairment.burstMs) * 1000;
            // Rounds up to the next period boundary counted from mStartUs: with burstMs 50, a
            // packet due 120 ms after start is held until 150 ms, while one due at exactly 100 ms
            // stays at 100 ms.
            due = mStartUs + ((due - mStartUs + period - 1) / period) * period;
        }
        // Copied because the receive buffer is reused by the next recvfrom.
        mPending.push_back({due, fd, to, std::vector<uint8_t>(data, data + size)});
    }
}

void UdpImpairingRelay::run() {
    std::vector<pollfd> polled;
    std::vector<Stand> stands;
    uint8_t buffer[2048];
    // Set on the relay thread before any schedule() call can read it.
    mStartUs = nowUs();
    const int64_t rebindUntilUs = mImpairment.rebindForMs ? nowUs() + int64_t(mImpairment.rebindForMs) * 1000 : INT64_MAX;
    int64_t nextRebindUs = mImpairment.rebindMs ? nowUs() + int64_t(mImpairment.rebindMs) * 1000 : INT64_MAX;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // A snapshot, so polling and receiving run without the lock; stands added meanwhile
            // are picked up after the 'a' byte wakes the poll.
            stands = mStands;
        }
        // Slot 0 is always the wake pipe, which is why polled[i] pairs with stands[i - 1].
        polled.assign(1, pollfd{mWake[0], POLLIN, 0});
        for (const Stand& s : stands) polled.push_back(pollfd{s.fd, POLLIN, 0});
        int64_t now = nowUs();
        // Time to the next rebind or the earliest due packet, rounded up to whole milliseconds; -1
        // blocks until data or a wake byte. A packet due in 1.2 ms gives (1200 + 999) / 1000 = 2
        // ms.
        int timeoutMs = nextRebindUs == INT64_MAX ? -1 : int(std::max<int64_t>(0, (nextRebindUs - now + 999) / 1000));
        for (const Pending& p : mPending)
            timeoutMs = std::min<int64_t>(timeoutMs < 0 ? INT32_MAX : timeoutMs, std::max<int64_t>(0, (p.dueUs - now + 999) / 1000));
        ::poll(polled.data(), polled.size(), timeoutMs);
        if (polled[0].revents & POLLIN) {
            char c;
            bool quit = false;
            while (::read(mWake[0], &c, 1) == 1) quit = quit || c == 'q';
            // Draining every byte keeps the pipe from staying readable; only 'q' ends the thread,
            // while 'a' just forces the next pass to re-read the stands.
            if (quit) return;
        }
        now = nowUs();
        if (now >= nextRebindUs) {
            rebind();
            // Counted from now; once the next rebind would fall after rebindForMs, rebinding stops
            // for good.
            nextRebindUs = now + int64_t(mImpairment.rebindMs) * 1000;
            if (nextRebindUs > rebindUntilUs) nextRebindUs = INT64_MAX;
        }
        for (size_t i = 1; i < polled.size(); ++i) {
            if (!(polled[i].revents & POLLIN)) continue;
            const Stand& target = stands[i - 1];  // the candidate this packet is for
            // Reads until recvfrom fails, which on this non-blocking socket includes an empty
            // backlog.
            for (;;) {
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = ::recvfrom(target.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (n < 0) break;
                int sendFd = -1;
                {
                    std::lock_guard<std::mutex> lock(mMutex);
                    const auto sender = mByReal.find(key(from));
                    // Unknown and silenced senders get no send socket and are dropped; known ones
                    // send from their newest stand, so the receiver sees the sender's relay
                    // address.
                    if (sender != mByReal.end() && mSilenced.count(key(from)) == 0) sendFd = mStands[sender->second].fd;
                }
                if (sendFd >= 0) schedule(sendFd, target.real, buffer, size_t(n), now);
            }
        }
        // Due packets leave in the order of their due times: later ones overtake delayed ones.
        std::stable_sort(mPending.begin(), mPending.end(),
                         [](const Pending& a, const Pending& b) { return a.dueUs < b.dueUs; });
        // Because the list is sorted, the first entry not yet due ends the due prefix.
        size_t due = 0;
        while (due < mPending.size() && mPending[due].dueUs <= now) ++due;
        // In a burst, error responses go before everything else that is due with them.
        if (mImpairment.burstMs)
            std::stable_partition(mPending.begin(), mPending.begin() + long(due),
                                  [](const Pending& p) { return isStunErrorResponse(p.data); });
        // Send results are not checked; a datagram that can't be sent is simply lost.
        for (size_t i = 0; i < due; ++i) {
            const Pending& p = mPending[i];
            ::sendto(p.fd, p.data.data(), p.data.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to);
        }
        // Only the sent prefix is removed; the rest waits for a later pass.
        mPending.erase(mPending.begin(), mPending.begin() + long(due));
    }
}

}  // namespace rtc::test
