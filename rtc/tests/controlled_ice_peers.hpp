// The far ends of the probe's connections: controlled libnice agents as a browser runs them (aggressive
// nomination accepted, consent freshness), on a thread of their own ("ice-peer"), so that an abort on
// that thread is told apart from one of the layer's controlling agents on its network thread. Once
// connected, each may withdraw its consent (RFC 7675: our checks get 403 answers from then on) and
// send datagrams as a browser's DTLS and RTCP would, before and after the withdrawal alike.
// Threads: the owner's thread calls everything; the agents live and call back on "ice-peer", which the
// constructor starts and the destructor joins after freeing the agents there. Owns its context, loop
// and agents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _NiceAgent NiceAgent;
typedef struct _GSource GSource;

namespace rtc::test {

class ControlledIcePeers {
public:
    struct Callbacks {
        std::function<void(size_t peer, const std::string& candidateLine)> candidate;  // on "ice-peer"
    };
    // What each agent does once it is connected (its component first reached connected).
    struct Conduct {
        int withdrawConsentAfterMs = -1;  // 0: at once, inside the state change; -1: never
        unsigned sendEveryMs = 0;         // a datagram of kDatagramSize this often; 0: none
    };
    // `count` agents gathering on `addresses`; candidates come through `callbacks` once gather() ran.
    ControlledIcePeers(size_t count, std::vector<std::string> addresses, Callbacks callbacks, Conduct conduct);
    ControlledIcePeers(size_t count, std::vector<std::string> addresses, Callbacks callbacks);  // they only answer
    ~ControlledIcePeers();
    ControlledIcePeers(const ControlledIcePeers&) = delete;
    ControlledIcePeers& operator=(const ControlledIcePeers&) = delete;

    static constexpr const char* kThreadName = "ice-peer";
    // What the agents send: kDatagramSize bytes, each byte i equal to datagramByte(i) (no STUN
    // message looks like that: it passes through ICE to the receiver as data).
    static constexpr size_t kDatagramSize = 160;
    static uint8_t datagramByte(size_t i) { return i == 0 ? 0x17 : uint8_t(i * 7 + 1); }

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
        bool connected = false;  // "ice-peer" only, as the rest below
        GSource* withdrawal = nullptr;
    };
    void runHere(const std::function<void()>& task);  // runs on "ice-peer" and waits for it
    // On "ice-peer": libnice's state change, the withdrawal's time and the sender's tick.
    static void onState(NiceAgent* agent, unsigned stream, unsigned component, unsigned state, void* self);
    static int withdrawNow(void* peer);
    static int sendTick(void* self);
    void connected(size_t peer);

    Callbacks mCallbacks;
    Conduct mConduct;
    GSource* mSender = nullptr;  // "ice-peer" only
    GMainContext* mContext = nullptr;
    GMainLoop* mLoop = nullptr;
    std::vector<Peer> mPeers;  // set up at construction; the agents used on "ice-peer" only
    std::thread mThread;
};

}  // namespace rtc::test
