// One ICE session (one stream, one component: RTP and RTCP share it) on libnice.
// Threads: everything but send() is called on the network thread, and our callbacks come from
// there. libnice, though, emits its signals from whichever call next unlocks the agent, send()'s
// on the sending thread included: a handler that finds itself on another thread does only what
// is safe there and hands the rest to the network thread.
// Owns the agent (and its sockets, through libnice), our duplicate of the chosen pair's socket,
// and the watch timer.
#pragma once

#include "rtc/rtc.hpp"

#include "receive_stamps.hpp"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _NiceAgent NiceAgent;
typedef struct _GObject GObject;
typedef struct _GAsyncResult GAsyncResult;

namespace rtc::impl {

class NetLoop;

struct ResolvedServer {
    IceServer::Type type = IceServer::Type::Stun;
    std::string ip;  // numeric
    uint16_t port = 0;
    std::string username, password;
    bool tcp = false;  // TURN over TCP (also TURN over TLS through our local tunnel)
    std::string label;  // "host:port" for log lines (no credentials)
};

class IceTransport {
public:
    enum class State { New, Checking, Connected, Failed };

    struct Callbacks {
        std::function<void(const std::string& candidateLine)> candidate;
        std::function<void()> gatheringDone;
        std::function<void(State)> stateChanged;
        std::function<void(const uint8_t* data, size_t size)> received;
    };

    // Network thread only.
    IceTransport(std::shared_ptr<NetLoop> loop, bool controlling, Callbacks callbacks);
    ~IceTransport();
    IceTransport(const IceTransport&) = delete;
    IceTransport& operator=(const IceTransport&) = delete;

    const std::string& localUfrag() const { return mUfrag; }
    const std::string& localPwd() const { return mPwd; }

    // Network thread only.
    void gather(const std::vector<ResolvedServer>& servers);
    void setRemoteCredentials(const std::string& ufrag, const std::string& pwd);
    bool addRemoteCandidate(const Candidate& candidate);
    // No callback after this; idempotent. `afterClose` runs once libnice's close has
    // finished (or given up), on the network thread; at once when there is none.
    void shutdown(std::function<void()> afterClose = {});

    // Any thread. False when nothing could be sent.
    bool send(const uint8_t* data, size_t size);

    // A connected peer from which nothing at all has arrived for this long has gone: libnice,
    // without consent freshness, would give up only after 50 s.
    static constexpr std::chrono::milliseconds kPeerSilenceLimit{10000};

private:
    // What tasks handed to the network thread find: the transport, or null once it is shut down.
    struct Life {
        IceTransport* transport = nullptr;  // network thread
    };

    static void onCandidate(NiceAgent* agent, void* candidate, void* self);
    static void onGatheringDone(NiceAgent* agent, unsigned stream, void* self);
    static void onComponentState(NiceAgent* agent, unsigned stream, unsigned component, unsigned state, void* self);
    static void onReceive(NiceAgent* agent, unsigned stream, unsigned component, unsigned len, char* buf, void* self);
    static void dropReceived(NiceAgent* agent, unsigned stream, unsigned component, unsigned len, char* buf, void*);
    static void onClosed(GObject* agent, GAsyncResult* result, void* hold);
    static void onSelectedPair(NiceAgent* agent, unsigned stream, unsigned component, void* local, void* remote,
                               void* self);
    // Runs `task` with this transport on the network thread: at once when called there, else
    // later, and never once the transport is shut down.
    void onNetwork(std::function<void(IceTransport&)> task);
    // Network thread.
    void handleComponentState(unsigned state);
    void handleSelectedPair();
    void fail();
    void removeStream();
    void watchPeer();
    void scheduleWatch();  // the watch's next look
    // Any thread: libnice reads nothing more for this stream, so no late answer is processed.
    void stopReceiving();
    // Any thread; takes mAgentMutex.
    void setDirectRoute(int fd, const sockaddr_storage* to, socklen_t toLength, bool relayedPair = false);

    std::shared_ptr<NetLoop> mLoop;
    Callbacks mCallbacks;
    std::string mUfrag, mPwd;
    unsigned mStream = 0;
    State mState = State::New;
    std::shared_ptr<Life> mLife;
    std::atomic<bool> mShutdown{false};
    std::atomic<bool> mReceiverDetached{false};  // once failed or shut down
    std::mutex mReceiverMutex;                    // held while the receiver is being detached
    bool mStreamRemoved = false;                  // network thread
    uint64_t mPairGeneration = 0;  // counts selected-pair signals handled (network thread)
    bool mPairPlain = false;       // the chosen pair is one of our UDP sockets as it is (network thread)
    // The peer watch (network thread): what arrived since its last look, and when.
    unsigned mWatchTimer = 0;
    bool mHeardData = false;  // a datagram reached onReceive
    bool mTcpRelays = false;  // a TURN server over TCP (or TLS) was given
    std::chrono::steady_clock::time_point mHeardAt;
    ReceiveStamps mStamps;
    std::mutex mAgentMutex;  // guards mAgent and the direct route for send() on other threads
    NiceAgent* mAgent = nullptr;
    // While the chosen pair is a plain UDP one (a host or server-reflexive local candidate), send()
    // writes to our own duplicate of its socket, to the remote candidate's address, instead of
    // going through libnice's agent lock and GLib's socket layer for every packet. The duplicate
    // keeps the socket (and the number) ours until we close it: libnice closing its own never lets
    // a packet reach another file. -1 when there is no such pair (none yet, a relayed one, failed).
    int mDirectFd = -1;
    bool mRelayedPair = false;  // the chosen pair's local side is a TURN relay
    sockaddr_storage mDirectTo{};
    socklen_t mDirectToLength = 0;
};

namespace testing {
// Restricts the addresses ICE gathers on (e.g. {"127.0.0.1"}); empty = all interfaces.
void setLocalAddresses(std::vector<std::string> addresses);

// Transports gathering from now on with a TURN server among their servers offer only relayed
// candidates (libnice's force-relay), so their media can only go through that server.
void setForceRelayWithTurn(bool on);

// Which way send() took a packet: our own duplicate of a plain pair's socket, libnice's send
// over a pair whose local side is a TURN relay, or libnice's send over any other pair (or none).
enum class SendRoad { Direct, Relayed, OtherThroughLibnice };
// Called on the sending thread for every packet sent, with the sending transport's local ICE
// user fragment; nullptr (the default) stops it. Any thread.
using SendObserver = void (*)(const std::string& localUfrag, SendRoad road);
void setSendObserver(SendObserver observer);
}  // namespace testing

}  // namespace rtc::impl
