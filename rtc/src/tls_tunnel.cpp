/*
 * Carries a TCP stream from local clients to a TURN server over TLS. A listener on loopback takes
 * libnice's connections, and one thread in run() pairs each with its own TLS connection to the
 * server, moving bytes both ways through two buffers per pair. One TLS connection opens before any
 * client arrives, so the server and its certificate are proven first, and the first connection's
 * outcome reaches the ready callback once. stop() wakes the thread through a pipe and joins it;
 * the bridges and the SSL context live only inside run().
 */
#include "tls_tunnel.hpp"

#include "log.hpp"
#include "thread_start.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace rtc::impl {

namespace {

// Counts the bridge made ahead too; at the limit the listener is not polled and extra clients are
// closed.
constexpr size_t kMaxBridges = 16;
// Per direction and bridge; one read may take a buffer past it by up to 16383 bytes.
constexpr size_t kBufferCap = 256 * 1024;
// Counted from startedMs, so it spans the TCP connect and the TLS handshake; an open bridge never
// times out.
constexpr int kHandshakeTimeoutMs = 10000;

// Accepted sockets start blocking on Linux, so client sockets as well as the listener come through
// here.
void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

bool isIpLiteral(const std::string& s) {
    in_addr a4;
    in6_addr a6;
    return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// One client on loopback paired with one TLS connection: toRemote holds client bytes TLS has yet
// to take, toLocal decrypted bytes the client has yet to receive.
struct Bridge {
    // TcpConnecting, Handshaking, Open in that order; any step can turn Dead, and dead bridges are
    // erased within the same pass.
    enum class Step { TcpConnecting, Handshaking, Open, Dead };
    int local = -1;
    int remote = -1;
    SSL* ssl = nullptr;
    Step step = Step::TcpConnecting;
    std::string toRemote, toLocal;
    bool sslWantsWrite = false;
    int64_t startedMs = 0;

    ~Bridge() {
        if (ssl) SSL_free(ssl);
        if (local >= 0) ::close(local);
        if (remote >= 0) ::close(remote);
    }
};

}  // namespace

// Listens on loopback only, at a port the kernel picks and getsockname reads back; the wake pipe
// exists before the thread can poll it.
TlsTunnel::TlsTunnel(std::string serverName, std::string serverIp, uint16_t serverPort, std::function<void(bool)> ready)
    : mServerName(std::move(serverName)), mServerIp(std::move(serverIp)), mServerPort(serverPort),
      mReady(std::move(ready)) {
    mListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mListenFd < 0) throw std::runtime_error("TURN TLS: no socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(mListenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(mListenFd, 8) != 0 ||
        ::getsockname(mListenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(mWakePipe, O_CLOEXEC) != 0) {
        ::close(mListenFd);
        throw std::runtime_error("TURN TLS: local listener failed");
    }
    setNonBlocking(mListenFd);
    mLocalPort = ntohs(a.sin_port);
    try {
        // A throwing constructor runs no destructor, so the listener and the pipe are closed here.
        mThread = startThread("rtc-tls-tunnel", "TURN TLS tunnel thread", [this] { run(); });
    } catch (...) {
        ::close(mListenFd);
        ::close(mWakePipe[0]);
        ::close(mWakePipe[1]);
        throw;
    }
}

// stop() comes first, so the thread is joined before these descriptors close.
TlsTunnel::~TlsTunnel() {
    stop();
    if (mListenFd >= 0) ::close(mListenFd);
    if (mWakePipe[0] >= 0) ::close(mWakePipe[0]);
    if (mWakePipe[1] >= 0) ::close(mWakePipe[1]);
}

void TlsTunnel::stop() {
    // Only the first call writes the wake byte; the thread also checks the flag after every
    // poll().
    if (!mStop.exchange(true)) {
        char c = 1;
        [[maybe_unused]] ssize_t n = ::write(mWakePipe[1], &c, 1);
    }
    // Never joined from the tunnel's own thread, where std::thread::join would throw for joining
    // itself.
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) mThread.join();
}

void TlsTunnel::run() {
    const std::string label = mServerName + ":" + std::to_string(mServerPort);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        logError("TURN TLS: no TLS context");
        if (mReady) mReady(false);
        return;
    }
    // With the host or IP set per connection in startBridge, a certificate that does not match the
    // server name fails the handshake.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Partial writes let toRemote drop just what SSL_write took; a moving buffer is allowed
    // because appending to toRemote can move its data between retries.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const std::string caFile = tlsCaFile();
    if (!caFile.empty() ? SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1
                        : SSL_CTX_set_default_verify_paths(ctx) != 1)
        logWarning("TURN TLS: could not load the trusted CA certificates");
    ERR_clear_error();

    std::vector<std::unique_ptr<Bridge>> bridges;

    // Reports the outcome of the first connection, once.
    auto report = [&](bool ok) {
        if (!mReady) return;
        auto ready = std::move(mReady);
        mReady = nullptr;
        ready(ok);
    };

    // localFd -1: a connection made ahead of any client (the first one, which also
    // proves the server before libnice is pointed at it).
    auto startBridge = [&](int localFd) -> bool {
        auto b = std::make_unique<Bridge>();
        b->local = localFd;
        b->startedMs = nowMs();
        if (localFd >= 0) setNonBlocking(localFd);
        sockaddr_storage ss{};
        socklen_t sl = 0;
        // mServerIp must be a numeric address; mServerName serves only the certificate check and
        // SNI.
        if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ss); inet_pton(AF_INET, mServerIp.c_str(), &a4->sin_addr) == 1) {
            a4->sin_family = AF_INET;
            a4->sin_port = htons(mServerPort);
            sl = sizeof(sockaddr_in);
        } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
                   inet_pton(AF_INET6, mServerIp.c_str(), &a6->sin6_addr) == 1) {
            a6->sin6_family = AF_INET6;
            a6->sin6_port = htons(mServerPort);
            sl = sizeof(sockaddr_in6);
        } else {
            logError("TURN TLS: bad server address for " + label);
            return false;
        }
        // EINPROGRESS is the usual answer; completion shows later as POLLOUT and is checked
        // through SO_ERROR.
        b->remote = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (b->remote < 0) return false;
        int one = 1;
        setsockopt(b->remote, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(b->local, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(b->remote, reinterpret_cast<sockaddr*>(&ss), sl) != 0 && errno != EINPROGRESS) {
            logError("TURN TLS: cannot connect to " + label + ": " + std::strerror(errno));
            return false;
        }
        b->ssl = SSL_new(ctx);
        if (!b->ssl) return false;
        SSL_set_fd(b->ssl, b->remote);
        SSL_set_connect_state(b->ssl);
        // IP literals get no SNI, which allows only host names; the certificate is checked against
        // either.
        if (isIpLiteral(mServerName)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(b->ssl), mServerName.c_str());
        } else {
            SSL_set_tlsext_host_name(b->ssl, mServerName.c_str());
            SSL_set1_host(b->ssl, mServerName.c_str());
        }
        bridges.push_back(std::move(b));
        return true;
    };

    // Runs the TLS side as far as it goes without blocking.
    auto pump = [&](Bridge& b) {
        // So SSL_get_error judges only this pump's calls, not errors left in the thread's queue.
        ERR_clear_error();
        if (b.step == Bridge::Step::Handshaking) {
            int r = SSL_do_handshake(b.ssl);
            if (r == 1) {
                b.step = Bridge::Step::Open;
                logInfo("TURN TLS: connected to " + label);
                report(true);
            } else {
                int e = SSL_get_error(b.ssl, r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                    b.sslWantsWrite = e == SSL_ERROR_WANT_WRITE;
                    return;
                }
                long v = SSL_get_verify_result(b.ssl);
                if (v != X509_V_OK)
                    logError("TURN TLS: certificate of " + label + " rejected: " + X509_verify_cert_error_string(v));
                else
                    logError("TURN TLS: handshake with " + label + " failed");
                b.step = Bridge::Step::Dead;
                return;
            }
        }
        if (b.step != Bridge::Step::Open) return;
        b.sslWantsWrite = false;
        // Client bytes go out before reading; WANT_READ just waits for server data, which is
        // polled while toLocal is below the cap.
        while (!b.toRemote.empty()) {
            int r = SSL_write(b.ssl, b.toRemote.data(), int(b.toRemote.size()));
            if (r > 0) {
                b.toRemote.erase(0, size_t(r));
                continue;
            }
            int e = SSL_get_error(b.ssl, r);
            if (e == SSL_ERROR_WANT_WRITE) b.sslWantsWrite = true;
            else if (e != SSL_ERROR_WANT_READ) b.step = Bridge::Step::Dead;
            break;
        }
        char buf[16384];
        // Capped so a slow client holds data back at the server instead of growing toLocal.
        while (b.step == Bridge::Step::Open && b.toLocal.size() < kBufferCap) {
            int r = SSL_read(b.ssl, buf, sizeof buf);
            if (r > 0) {
                b.toLocal.append(buf, size_t(r));
                continue;
            }
            int e = SSL_get_error(b.ssl, r);
            if (e == SSL_ERROR_WANT_WRITE) b.sslWantsWrite = true;
            else if (e != SSL_ERROR_WANT_READ) b.step = Bridge::Step::Dead;  // closed or broken
            break;
        }
    };

    // What libnice wrote just before it hung up or we were stopped (a DTLS close_notify when a
    // connection closes) still goes out: read the local side dry and hand it to TLS, best effort.
    auto forwardRest = [&](Bridge& b) {
        if (b.step != Bridge::Step::Open || b.local < 0) return;
        char buf[16384];
        ssize_t r;
        while (b.toRemote.size() < kBufferCap && (r = ::recv(b.local, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            b.toRemote.append(buf, size_t(r));
        pump(b);
    };

    // On failure the loop still runs, and each later client gets a bridge of its own.
    if (!startBridge(-1)) report(false);

    std::vector<pollfd> fds;
    while (!mStop.load()) {
        fds.clear();
        // Slot 0 is the wake pipe, slot 1 the listener; bridge i takes 2+2i for its client socket
        // and 3+2i for its server socket.
        fds.push_back({mWakePipe[0], POLLIN, 0});
        fds.push_back({mListenFd, short(bridges.size() < kMaxBridges ? POLLIN : 0), 0});
        for (auto& b : bridges) {
            short le = 0, re = 0;
            // Client data is read only once the bridge is open, so a client of the bridge made
            // ahead waits in the kernel until the handshake ends.
            if (b->step == Bridge::Step::Open && b->local >= 0) {
                if (b->toRemote.size() < kBufferCap) le |= POLLIN;
                if (!b->toLocal.empty()) le |= POLLOUT;
            }
            if (b->step == Bridge::Step::TcpConnecting) re |= POLLOUT;
            else {
                if (b->toLocal.size() < kBufferCap) re |= POLLIN;
                if (b->sslWantsWrite) re |= POLLOUT;
            }
            fds.push_back({b->local, le, 0});
            fds.push_back({b->remote, re, 0});
        }
        // The 500 ms limit lets handshake time-outs fire when nothing else happens.
        int n = ::poll(fds.data(), nfds_t(fds.size()), 500);
        if (n < 0 && errno != EINTR) break;
        if (mStop.load()) break;
        // The listener is non-blocking, so this drains all pending connections.
        if (fds[1].revents & POLLIN) {
            for (;;) {
                int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) break;
                // The connection made ahead serves the first client.
                Bridge* spare = nullptr;
                // Only the bridge made ahead is ever without a client.
                for (auto& b : bridges)
                    if (b->local < 0 && b->step != Bridge::Step::Dead) spare = b.get();
                if (spare) {
                    spare->local = fd;
                    setNonBlocking(fd);
                    int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    continue;
                }
                if (bridges.size() >= kMaxBridges) {
                    ::close(fd);
                    continue;
                }
                startBridge(fd);  // owns fd from here on, also when it gives up
            }
        }
        const int64_t now = nowMs();
        // Bridges added by this pass's accepts have no slots yet and wait for the next pass; a
        // client just handed to the bridge made ahead still shows -1 in its slot.
        for (size_t i = 0; i < bridges.size() && 2 + 2 * i + 1 < fds.size(); ++i) {
            Bridge& b = *bridges[i];
            const short lr = fds[2 + 2 * i].revents, rr = fds[2 + 2 * i + 1].revents;
            if (b.local >= 0 && (lr & (POLLHUP | POLLERR))) {
                // libnice's side is gone: once its last bytes are on their way, nothing is left
                // to carry. poll() reports a hang-up whether asked for or not, so a bridge kept
                // waiting here would spin.
                forwardRest(b);
                b.step = Bridge::Step::Dead;
                continue;
            }
            if (b.step == Bridge::Step::TcpConnecting && (rr & (POLLOUT | POLLERR | POLLHUP))) {
                int err = 0;
                socklen_t el = sizeof err;
                getsockopt(b.remote, SOL_SOCKET, SO_ERROR, &err, &el);
                if (err != 0) {
                    logError("TURN TLS: cannot connect to " + label + ": " + std::strerror(err));
                    b.step = Bridge::Step::Dead;
                    continue;
                }
                b.step = Bridge::Step::Handshaking;
            }
            // The bridge made ahead is timed from run's start, not from its client's arrival.
            if (b.step != Bridge::Step::Open && b.step != Bridge::Step::Dead &&
                now - b.startedMs > kHandshakeTimeoutMs) {
                logError("TURN TLS: handshake with " + label + " timed out");
                b.step = Bridge::Step::Dead;
                continue;
            }
            if (b.step == Bridge::Step::Open && b.local >= 0 && (lr & (POLLIN | POLLHUP | POLLERR))) {
                char buf[16384];
                for (;;) {
                    ssize_t r = ::recv(b.local, buf, sizeof buf, 0);
                    if (r > 0) {
                        b.toRemote.append(buf, size_t(r));
                        if (b.toRemote.size() >= kBufferCap) break;
                        continue;
                    }
                    // r == 0 is the client's orderly close; EINTR or EAGAIN waits for the next
                    // poll.
                    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                        if (r == 0) pump(b);  // the last bytes before the hang-up still go out
                        b.step = Bridge::Step::Dead;
                    }
                    break;
                }
            }
            if (b.step == Bridge::Step::Handshaking || b.step == Bridge::Step::Open) pump(b);
            // A bridge that just died still hands its client what TLS already decrypted, as far as
            // one round of non-blocking sends reaches.
            if (b.local >= 0 && (b.step == Bridge::Step::Open || !b.toLocal.empty())) {
                while (!b.toLocal.empty()) {
                    ssize_t r = ::send(b.local, b.toLocal.data(), b.toLocal.size(), MSG_NOSIGNAL);
                    if (r > 0) {
                        b.toLocal.erase(0, size_t(r));
                        continue;
                    }
                    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                        b.step = Bridge::Step::Dead;
                        b.toLocal.clear();
                    }
                    break;
                }
            }
        }
        for (size_t i = 0; i < bridges.size();) {
            if (bridges[i]->step == Bridge::Step::Dead) {
                // The bridge made ahead died before any client took it; report does nothing if it
                // already reported.
                if (bridges[i]->local < 0) report(false);
                bridges.erase(bridges.begin() + long(i));
            } else {
                ++i;
            }
        }
    }
    // On stop, what each client had sent still goes to TLS, best effort.
    for (auto& b : bridges) forwardRest(*b);
    // Fires only if nothing was reported yet, as when stopped mid-handshake.
    report(false);
    bridges.clear();
    SSL_CTX_free(ctx);
    ERR_clear_error();
}

}  // namespace rtc::impl
