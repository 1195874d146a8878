/*
 * Starts a turnserver child on two kernel-chosen loopback TCP ports, with its PKI, user database,
 * pid file and log all in the fixture's temporary folder. The constructor polls until both
 * listeners accept connections, and the destructor sends SIGTERM and reaps the child. The log that
 * turnserver writes there is what releasedAllocations() later scans.
 */
#include "coturn_server.hpp"

#include "TiedChild.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace rtctest {

namespace {

// Binding to port 0 makes the kernel pick an unused loopback port, which getsockname reads back;
// the socket is closed at once so that turnserver can bind the port itself.
uint16_t freeTcpPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

// connect() succeeds only while something listens on the port; the socket is closed whether or not
// it did.
bool tcpPortOpen(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

bool CoturnServer::installed() { return ::access(kBinary, X_OK) == 0; }

CoturnServer::CoturnServer(const Options& o) : mPort(freeTcpPort()), mTlsPort(freeTcpPort()) {
    const std::string dir = mDir.path();
    makeTestPki(dir, "localhost");
    std::vector<std::string> args = {
        kBinary, "-n", "--no-cli", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
        "--listening-port=" + std::to_string(mPort), "--tls-listening-port=" + std::to_string(mTlsPort),
        "--min-port=" + std::to_string(o.relayMinPort), "--max-port=" + std::to_string(o.relayMaxPort),
        "--lt-cred-mech", "--user=" + o.user + ":" + o.password, "--realm=" + o.realm,
        "--allow-loopback-peers", "--no-dtls", "--no-multicast-peers", "--cert=" + dir + "/server.pem",
        "--pkey=" + dir + "/server.key", "--userdb=" + dir + "/turndb", "--pidfile=" + dir + "/turn.pid",
        "--log-file=" + dir + "/turn.log", "--simple-log", "--verbose", "--no-stdout-log"};
    {
        // Tied to this thread: a test that dies in any way takes its server with it.
        const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        mPid = tvtest::startTiedChild(args, {-1, devnull, devnull});
        ::close(devnull);
    }
    // At most 400 sleeps of 50 ms, about 20 s in all. The loop stops early once both ports accept,
    // and does not run at all if the child did not start. A time-out is not reported here, so
    // callers check tcpPortOpen() themselves, as the probe does.
    for (int i = 0; mPid > 0 && i < 400 && !(tcpPortOpen(mPort) && tcpPortOpen(mTlsPort)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

CoturnServer::~CoturnServer() {
    if (mPid > 0) {
        // Only a started child is signalled, and waitpid reaps it so that no zombie is left
        // behind.
        kill(mPid, SIGTERM);
        int st = 0;
        waitpid(mPid, &st, 0);
    }
}

size_t CoturnServer::releasedAllocations() const {
    std::ifstream in(mDir.path() + "/turn.log");
    // The whole log is read again on every call; if the file cannot be opened, the text is empty
    // and the count is 0.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string needle = ", lifetime=0";
    size_t n = 0;
    // Advancing by one past each match counts every occurrence of the needle in the log.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace rtctest
