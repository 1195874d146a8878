// DTLS 1.2 with use_srtp over datagrams handed in and out by the owner. Not
// thread-safe: one thread drives it (the network thread, or a test).
#pragma once

#include "certificate.hpp"
#include "sdp.hpp"
#include "srtp_session.hpp"

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rtc::impl {

struct SrtpKeys {
    SrtpProfile profile = SrtpProfile::AesCm128HmacSha1_80;  // the one the handshake agreed on
    std::vector<uint8_t> local;   // master key followed by master salt, as long as `profile` has them
    std::vector<uint8_t> remote;
    SrtpKeys() = default;
    SrtpKeys(SrtpKeys&&) = default;  // moved, never copied: each copy would be one more to wipe
    SrtpKeys& operator=(SrtpKeys&&) = default;
    ~SrtpKeys();
};

class DtlsTransport {
public:
    enum class State { New, Connecting, Connected, Failed, Closed };

    struct Callbacks {
        std::function<void(const uint8_t* data, size_t size)> send;  // one datagram out
        std::function<void(SrtpKeys keys)> connected;                // handshake done, peer verified
        std::function<void(const std::string& reason)> failed;
        std::function<void()> closed;                                // close_notify from the peer
    };

    // Our SRTP profiles, most wanted first.
    static const std::vector<SrtpProfile>& defaultProfiles();

    // `expected` are the peer's fingerprints from its SDP (supported algorithms only); a
    // certificate that matches none of them fails the handshake. `profiles` are the SRTP
    // profiles offered (as client) or accepted (as server), most wanted first.
    DtlsTransport(std::shared_ptr<Certificate> certificate, bool isClient, std::vector<Fingerprint> expected,
                  Callbacks callbacks, const std::vector<SrtpProfile>& profiles = defaultProfiles());
    ~DtlsTransport();
    DtlsTransport(const DtlsTransport&) = delete;
    DtlsTransport& operator=(const DtlsTransport&) = delete;

    bool isClient() const { return mIsClient; }
    State state() const { return mState; }

    void start();  // the client sends its ClientHello
    void handleDatagram(const uint8_t* data, size_t size);
    // Milliseconds until handleTimeout() is due, or -1 when no timer runs.
    long timeoutMs();
    void handleTimeout();
    void close();  // sends close_notify once connected

    static constexpr size_t kMtu = 1200;
    static int bioWrite(BIO* bio, const char* data, int size);  // our outgoing BIO

private:
    void advance();
    void fail(const std::string& reason);
    void finishHandshake();
    static int verifyCallback(X509_STORE_CTX* store, void* arg);
    bool matchesExpected(X509* cert) const;

    std::shared_ptr<Certificate> mCertificate;
    const bool mIsClient;
    std::vector<Fingerprint> mExpected;
    Callbacks mCallbacks;
    State mState = State::New;
    SSL_CTX* mCtx = nullptr;
    SSL* mSsl = nullptr;
    BIO* mInBio = nullptr;
    bool mPeerVerified = false;
};

}  // namespace rtc::impl
