/*
 * Runs a DTLS 1.2 handshake whose only purpose is SRTP keys, over datagrams the caller carries.
 * Incoming datagrams enter through handleDatagram into a memory BIO; outgoing records leave
 * through a custom BIO that hands each one to the send callback. The caller calls start, feeds
 * datagrams, and uses timeoutMs to know when to call handleTimeout for retransmissions. The peer's
 * certificate is accepted only when its digest matches a fingerprint from the answer. On
 * completion the exported keying material is split into local and remote key-plus-salt and passed
 * to the connected callback. The state moves from New through Connecting to Connected, or ends in
 * Failed or Closed.
 */
#include "dtls_transport.hpp"

#include "log.hpp"

#include <openssl/err.h>
#include <openssl/srtp.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace rtc::impl {

namespace {

// Built once per process and never freed. Writes go out as one datagram each, flush is a
// successful no-op, the MTU query answers kMtu, and every other control returns 0.
BIO_METHOD* outBioMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtc-dtls-out");
        BIO_meth_set_create(m, [](BIO* b) {
            BIO_set_init(b, 1);
            return 1;
        });
        BIO_meth_set_write(m, [](BIO* b, const char* d, int n) { return DtlsTransport::bioWrite(b, d, n); });
        BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long {
            switch (cmd) {
                case BIO_CTRL_FLUSH: return 1;
                case BIO_CTRL_DGRAM_QUERY_MTU: return long(DtlsTransport::kMtu);
                default: return 0;
            }
        });
        return m;
    }();
    return method;
}

// Gives the reason text of the newest queued error, or "unknown". It then clears the whole queue
// so that later calls do not report stale errors.
std::string sslErrorText() {
    unsigned long e = ERR_peek_last_error();
    std::string s = e ? ERR_reason_error_string(e) ? ERR_reason_error_string(e) : "unknown" : "unknown";
    ERR_clear_error();
    return s;
}

// Sets the retransmission delay in microseconds. The first call starts at 400 ms, and each expiry
// doubles it: 400 ms, 800 ms, 1.6 s, 3.2 s, 6.4 s, then capped at 8 s.
unsigned int timerCallback(SSL*, unsigned int previousUs) {
    // Start retransmitting quickly; ICE may have opened the path only just now.
    if (previousUs == 0) return 400000;
    unsigned int next = previousUs * 2;
    return next > 8000000 ? 8000000 : next;
}

}  // namespace

// Wipes the key and salt bytes before the vectors release them.
SrtpKeys::~SrtpKeys() {
    if (!local.empty()) OPENSSL_cleanse(local.data(), local.size());
    if (!remote.empty()) OPENSSL_cleanse(remote.data(), remote.size());
}

const std::vector<SrtpProfile>& DtlsTransport::defaultProfiles() {
    // Preference order: AES-128-GCM first, then AES-CM with an 80-bit HMAC-SHA1 tag.
    static const std::vector<SrtpProfile> profiles = {SrtpProfile::AeadAes128Gcm, SrtpProfile::AesCm128HmacSha1_80};
    return profiles;
}

DtlsTransport::DtlsTransport(std::shared_ptr<Certificate> certificate, bool isClient,
                             std::vector<Fingerprint> expected, Callbacks callbacks,
                             const std::vector<SrtpProfile>& profiles)
    : mCertificate(std::move(certificate)), mIsClient(isClient), mExpected(std::move(expected)),
      mCallbacks(std::move(callbacks)) {
    ERR_clear_error();
    mCtx = SSL_CTX_new(DTLS_method());
    if (!mCtx) throw std::runtime_error("DTLS context creation failed");
    // Only DTLS 1.2 is allowed. Tickets, renegotiation and session caching are off, and OpenSSL's
    // own MTU probing is replaced by the fixed kMtu.
    SSL_CTX_set_min_proto_version(mCtx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(mCtx, DTLS1_2_VERSION);
    SSL_CTX_set_options(mCtx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(mCtx, SSL_SESS_CACHE_OFF);
    if (SSL_CTX_use_certificate(mCtx, mCertificate->x509()) != 1 ||
        SSL_CTX_use_PrivateKey(mCtx, mCertificate->key()) != 1 || SSL_CTX_check_private_key(mCtx) != 1) {
        SSL_CTX_free(mCtx);
        throw std::runtime_error("DTLS certificate rejected: " + sslErrorText());
    }
    // The peer's certificate is self-signed: it is trusted only through the SDP fingerprint.
    SSL_CTX_set_verify(mCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(mCtx, &DtlsTransport::verifyCallback, this);
    // As server OpenSSL picks the first of this list that the client offers.
    std::string names;
    for (SrtpProfile p : profiles) names += (names.empty() ? "" : ":") + std::string(srtpProfileName(p));
    // Profile names are joined with colons, so two profiles give "first:second". An empty list is
    // refused because no SRTP profile could then be agreed.
    if (profiles.empty() || SSL_CTX_set_tlsext_use_srtp(mCtx, names.c_str()) != 0) {  // 0 means success here
        SSL_CTX_free(mCtx);
        throw std::runtime_error("DTLS-SRTP profile not available");
    }
    mSsl = SSL_new(mCtx);
    mInBio = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(outBioMethod());
    // A failed allocation frees everything made so far, including the context, before it throws.
    if (!mSsl || !mInBio || !out) {
        SSL_free(mSsl);
        BIO_free(mInBio);
        BIO_free(out);
        SSL_CTX_free(mCtx);
        throw std::runtime_error("DTLS session creation failed");
    }
    // An empty inbound BIO reports "retry" rather than end of file, so the SSL sees "want read"
    // and not a closed stream.
    BIO_set_mem_eof_return(mInBio, -1);
    // bioWrite finds this transport through the BIO's data pointer.
    BIO_set_data(out, this);
    SSL_set_bio(mSsl, mInBio, out);  // the SSL owns both BIOs now
    SSL_set_mtu(mSsl, long(kMtu));
    DTLS_set_timer_cb(mSsl, &timerCallback);
    // As client we send the first flight; as server we wait for the peer's.
    if (mIsClient) SSL_set_connect_state(mSsl);
    else SSL_set_accept_state(mSsl);
}

DtlsTransport::~DtlsTransport() {
    SSL_free(mSsl);
    SSL_CTX_free(mCtx);
}

int DtlsTransport::bioWrite(BIO* bio, const char* data, int size) {
    auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
    // Always reports the whole size as written, even with no send callback, so OpenSSL never
    // retries a write.
    if (!self || size <= 0) return size;
    if (self->mCallbacks.send) self->mCallbacks.send(reinterpret_cast<const uint8_t*>(data), size_t(size));
    return size;  // datagram loss is DTLS's business (retransmission)
}

// True when any expected fingerprint's digest of the certificate equals its value. An empty
// expected list rejects every certificate.
bool DtlsTransport::matchesExpected(X509* cert) const {
    if (!cert) return false;
    for (const auto& fp : mExpected) {
        const auto digest = certificateDigest(cert, fp.algorithm);
        if (!digest.empty() && digest == fp.value) return true;
    }
    return false;
}

// Replaces OpenSSL's chain check entirely, so only the fingerprint decides. mPeerVerified records
// a pass for advance's error text and for finishHandshake.
int DtlsTransport::verifyCallback(X509_STORE_CTX* store, void* arg) {
    auto* self = static_cast<DtlsTransport*>(arg);
    if (!self->matchesExpected(X509_STORE_CTX_get0_cert(store))) {
        logError("DTLS: remote certificate does not match the fingerprint of the answer");
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    self->mPeerVerified = true;
    return 1;
}

// Only the first call has any effect. A client starts its handshake at once, while a server only
// waits.
void DtlsTransport::start() {
    if (mState != State::New) return;
    mState = State::Connecting;
    if (mIsClient) advance();
}

void DtlsTransport::handleDatagram(const uint8_t* data, size_t size) {
    if (mState == State::Failed || mState == State::Closed || size == 0) return;
    if (mState == State::New) mState = State::Connecting;  // a client may speak before our ICE says so
    // Each datagram is read on its own: the BIO is emptied before and after, so unread bytes never
    // join the next datagram.
    BIO_reset(mInBio);
    BIO_write(mInBio, data, int(size));
    advance();
    BIO_reset(mInBio);
}

void DtlsTransport::advance() {
    ERR_clear_error();
    if (mState == State::Connecting) {
        int r = SSL_do_handshake(mSsl);
        if (r == 1) {
            finishHandshake();
        } else {
            // "Want read" or "want write" only means more datagrams are needed, so the handshake
            // stays in Connecting.
            int err = SSL_get_error(mSsl, r);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                // When the peer was never verified and OpenSSL's verify result is not OK, the
                // failure is reported as a rejected certificate.
                fail(mPeerVerified || SSL_get_verify_result(mSsl) == X509_V_OK
                         ? "DTLS handshake failed: " + sslErrorText()
                         : "DTLS handshake failed: remote certificate rejected");
                return;
            }
        }
    }
    if (mState != State::Connected) return;
    // Alerts and (unused) application data after the handshake.
    unsigned char buf[2048];
    // After the handshake, reads until nothing is left. Application data is discarded, a
    // close_notify leads to Closed and the closed callback, and any other error fails the
    // transport.
    for (;;) {
        int r = SSL_read(mSsl, buf, sizeof buf);
        if (r > 0) continue;
        int err = SSL_get_error(mSsl, r);
        if (err == SSL_ERROR_ZERO_RETURN) {
            mState = State::Closed;
            logInfo("DTLS: peer closed the connection");
            if (mCallbacks.closed) mCallbacks.closed();
        } else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            fail("DTLS error: " + sslErrorText());
        }
        return;
    }
}

void DtlsTransport::finishHandshake() {
    // Checked again here: a handshake must never complete on an unverified peer.
    if (!mPeerVerified || !matchesExpected(SSL_get0_peer_certificate(mSsl))) {
        fail("DTLS: remote certificate does not match the fingerprint of the answer");
        return;
    }
    const SRTP_PROTECTION_PROFILE* selected = SSL_get_selected_srtp_profile(mSsl);
    SrtpProfile profile;
    // Maps OpenSSL's chosen profile to ours; a profile outside our two fails the transport.
    if (selected && selected->id == SRTP_AEAD_AES_128_GCM) {
        profile = SrtpProfile::AeadAes128Gcm;
    } else if (selected && selected->id == SRTP_AES128_CM_SHA1_80) {
        profile = SrtpProfile::AesCm128HmacSha1_80;
    } else {
        fail("DTLS: peer did not agree on an SRTP profile of ours");
        return;
    }
    constexpr SrtpProfile kLongest = SrtpProfile::AesCm128HmacSha1_80;
    // Sized for the profile with the longest key plus salt, while the export fills only 2 × (key +
    // salt) of the chosen profile.
    unsigned char material[2 * (srtpKeyLength(kLongest) + srtpSaltLength(kLongest))];
    const size_t keyLength = srtpKeyLength(profile), saltLength = srtpSaltLength(profile);
    const size_t materialSize = 2 * (keyLength + saltLength);
    static const char label[] = "EXTRACTOR-dtls_srtp";
    if (SSL_export_keying_material(mSsl, material, materialSize, label, sizeof label - 1, nullptr, 0, 0) != 1) {
        fail("DTLS: SRTP key export failed");
        return;
    }
    // Exported material is laid out as client key, server key, client salt, server salt, as
    // DTLS-SRTP defines.
    const unsigned char* clientKey = material;
    const unsigned char* serverKey = material + keyLength;
    const unsigned char* clientSalt = material + 2 * keyLength;
    const unsigned char* serverSalt = material + 2 * keyLength + saltLength;
    SrtpKeys keys;
    keys.profile = profile;
    // Sized once: a buffer that grew would free its first copy of the key unwiped.
    auto put = [keyLength, saltLength](std::vector<uint8_t>& out, const unsigned char* key, const unsigned char* salt) {
        out.reserve(keyLength + saltLength);
        out.assign(key, key + keyLength);
        out.insert(out.end(), salt, salt + saltLength);
    };
    // As client our sending keys are the client's and the remote ones are the server's; as server
    // it is the reverse.
    put(keys.local, mIsClient ? clientKey : serverKey, mIsClient ? clientSalt : serverSalt);
    put(keys.remote, mIsClient ? serverKey : clientKey, mIsClient ? serverSalt : clientSalt);
    OPENSSL_cleanse(material, sizeof material);
    // The state is already Connected when the connected callback runs.
    mState = State::Connected;
    logInfo(std::string("DTLS: handshake done as ") + (mIsClient ? "client" : "server") + ", cipher " +
            SSL_get_cipher_name(mSsl) + ", " + srtpProfileName(profile));
    if (mCallbacks.connected) mCallbacks.connected(std::move(keys));
}

long DtlsTransport::timeoutMs() {
    if (mState != State::Connecting && mState != State::Connected) return -1;
    timeval tv{};
    if (DTLSv1_get_timeout(mSsl, &tv) != 1) return -1;
    // Rounds microseconds up so the wait never ends early: 1 s and 1 µs gives 1001 ms. The result
    // is -1 when no timer runs or the transport is inactive.
    return long(tv.tv_sec) * 1000 + long(tv.tv_usec + 999) / 1000;
}

void DtlsTransport::handleTimeout() {
    if (mState != State::Connecting && mState != State::Connected) return;
    ERR_clear_error();
    // A negative result fails the transport only during the handshake; once Connected it is
    // ignored.
    if (DTLSv1_handle_timeout(mSsl) < 0 && mState == State::Connecting) fail("DTLS handshake timed out");
}

// Sends close_notify only when Connected. Failed stays Failed, and every other state becomes
// Closed without firing any callback.
void DtlsTransport::close() {
    if (mState == State::Connected) {
        ERR_clear_error();
        SSL_shutdown(mSsl);
        ERR_clear_error();
    }
    if (mState != State::Failed) mState = State::Closed;
}

// Only the first failure is logged and reported; later calls return at once.
void DtlsTransport::fail(const std::string& reason) {
    if (mState == State::Failed) return;
    mState = State::Failed;
    logError(reason);
    if (mCallbacks.failed) mCallbacks.failed(reason);
}

}  // namespace rtc::impl
