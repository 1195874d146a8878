// The far ends of the probe's connections: controlled libnice agents as a browser runs them (aggressive
// nomination accepted, consent freshness), on a thread of their own ("ice-peer"), so that an abort on
// that thread is told apart from one of the layer's controlling agents on its network thread.
// Threads: the owner's thread calls everything; the agents live and call back on "ice-peer", which the
// constructor starts and the destructor joins after freeing the agents there. Owns its context, loop
// and agents.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _NiceAgent NiceAgent;

namespace rtc::test {

class ControlledIcePeers {
public:
    struct Callbacks {
        std::function<void(size_t peer, const std::string& candidateLine)> candidate;  // on "ice-peer"
    };
    // `count` agents gathering on `addresses`; candidates come through `callbacks` once gather() ran.
    ControlledIcePeers(size_t count, std::vector<std::string> addresses, Callbacks callbacks);
    ~ControlledIcePeers();
    ControlledIcePeers(const ControlledIcePeers&) = delete;
    ControlledIcePeers& operator=(const ControlledIcePeers&) = delete;

    static constexpr const char* kThreadName = "ice-peer";

    std::string ufrag(size_t peer) const;
    std::string pwd(size_t peer) const;
    void setRemoteCredentials(size_t peer, const std::string& ufrag, const std::string& pwd);
    void gather();
    // Any thread: the candidate is added on "ice-peer" after `laterMs`.
    void addRemoteCandidate(size_t peer, const std::string& address, unsigned port, unsigned priority,
                            const std::string& foundation, unsigned laterMs);

private:
    struct Peer {
        NiceAgent* agent = nullptr;
        unsigned stream = 0;
        std::string ufrag, pwd;
    };
    void runHere(const std::function<void()>& task);  // runs on "ice-peer" and waits for it

    Callbacks mCallbacks;
    GMainContext* mContext = nullptr;
    GMainLoop* mLoop = nullptr;
    std::vector<Peer> mPeers;  // set up at construction; the agents used on "ice-peer" only
    std::thread mThread;
};

}  // namespace rtc::test
