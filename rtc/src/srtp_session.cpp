#include "srtp_session.hpp"

#include "log.hpp"
#include "srtp_gcm_openssl.hpp"

#include <openssl/crypto.h>
#include <srtp2/crypto_types.h>
#include <srtp2/srtp.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace rtc::impl {

namespace {

// Guards the private libsrtp2's start and stop against the making and freeing of sessions.
std::mutex gLibsrtpMutex;
bool gStarted = false;
bool gStopped = false;
int gLiveSessions = 0;

// Our private libsrtp2 has no other user, so its tables (and its NSS context) can go with this
// library when the host unloads it; left alone they would leak at every load and unload. But not
// under a live session (a host that exits without tearing us down): AES-CM sessions use that
// NSS context for every packet, and the process is ending anyway.
struct PrivateLibsrtpShutdown {
    ~PrivateLibsrtpShutdown() {
        std::lock_guard<std::mutex> lock(gLibsrtpMutex);
        if (gStarted && gLiveSessions == 0) {
            srtp_shutdown();
            gStopped = true;  // a session asked for after this (a connection racing the exit) fails
        }
    }
} gPrivateLibsrtpShutdown;

// True when AES-GCM sessions can take OpenSSL's cipher. Once per copy of the layer: the libsrtp2
// it starts is our private one (see rtc/CMakeLists.txt), which nothing else in the process can
// have started or can stop. A throw leaves it to the next session to try again. gLibsrtpMutex held.
bool initOnce() {
    static bool openSslGcm = false;
    if (!gStarted) {
        if (srtp_init() != srtp_err_status_ok) throw std::runtime_error("libsrtp initialisation failed");
        gStarted = true;
        openSslGcm = openSslAesGcmRegistered();
    }
    return openSslGcm;
}

srtp_t makeSession(const std::vector<uint8_t>& key, srtp_ssrc_type_t direction, SrtpProfile profile, bool openSslGcm) {
    if (key.size() != srtpKeyLength(profile) + srtpSaltLength(profile))
        throw std::invalid_argument("SRTP key material has the wrong size");
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    if (profile == SrtpProfile::AeadAes128Gcm) {
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
        if (openSslGcm) policy.rtp.cipher_type = policy.rtcp.cipher_type = kOpenSslAesGcm128CipherId;
    } else {
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    }
    policy.ssrc.type = direction;
    std::vector<uint8_t> copy(key);
    policy.key = copy.data();
    policy.window_size = 1024;
    policy.allow_repeat_tx = 0;
    policy.next = nullptr;
    srtp_t session = nullptr;
    srtp_err_status_t err = srtp_create(&session, &policy);
    if (err != srtp_err_status_ok && policy.rtp.cipher_type == kOpenSslAesGcm128CipherId) {
        // Our cipher failed (say, no memory for its OpenSSL context): libsrtp2's own speaks the same.
        logWarning("SRTP: OpenSSL AES-GCM unavailable (" + std::to_string(int(err)) + "), using libsrtp2's own");
        policy.rtp.cipher_type = policy.rtcp.cipher_type = SRTP_AES_GCM_128;
        err = srtp_create(&session, &policy);
    }
    OPENSSL_cleanse(copy.data(), copy.size());  // a plain memset before freeing may be optimised away
    if (err != srtp_err_status_ok) throw std::runtime_error("SRTP session creation failed (" + std::to_string(int(err)) + ")");
    return session;
}

}  // namespace

const char* srtpProfileName(SrtpProfile p) {
    return p == SrtpProfile::AeadAes128Gcm ? "SRTP_AEAD_AES_128_GCM" : "SRTP_AES128_CM_SHA1_80";
}

SrtpSession::SrtpSession(const std::vector<uint8_t>& localKey, const std::vector<uint8_t>& remoteKey, SrtpProfile profile) {
    std::lock_guard<std::mutex> lock(gLibsrtpMutex);
    if (gStopped) throw std::runtime_error("libsrtp already shut down");
    const bool openSslGcm = initOnce();
    try {
        mOut = makeSession(localKey, ssrc_any_outbound, profile, openSslGcm);
        mIn = makeSession(remoteKey, ssrc_any_inbound, profile, openSslGcm);
    } catch (...) {
        if (mOut) srtp_dealloc(mOut);
        throw;
    }
    ++gLiveSessions;
}

SrtpSession::~SrtpSession() {
    std::lock_guard<std::mutex> lock(gLibsrtpMutex);
    if (mOut) srtp_dealloc(mOut);
    if (mIn) srtp_dealloc(mIn);
    --gLiveSessions;
}

bool SrtpSession::protect(uint8_t* packet, size_t& size, size_t room, bool rtcp) {
    if (!packet || size < (rtcp ? 8u : 12u) || size > size_t(INT_MAX) - kMaxTrailer || room < size + kMaxTrailer) return false;
    int len = int(size);
    srtp_err_status_t err;
    {
        std::lock_guard<std::mutex> lock(mOutMutex);
        err = rtcp ? srtp_protect_rtcp(mOut, packet, &len) : srtp_protect(mOut, packet, &len);
    }
    if (err != srtp_err_status_ok) {
        logWarning(std::string(rtcp ? "SRTCP" : "SRTP") + ": protect failed (" + std::to_string(int(err)) + ")");
        return false;
    }
    size = size_t(len);
    return true;
}

namespace {

bool protectVector(SrtpSession& session, std::vector<uint8_t>& packet, bool rtcp) {
    if (packet.size() < (rtcp ? 8u : 12u)) return false;
    size_t size = packet.size();
    packet.resize(size + SrtpSession::kMaxTrailer);
    const bool ok = session.protect(packet.data(), size, packet.size(), rtcp);
    packet.resize(ok ? size : packet.size() - SrtpSession::kMaxTrailer);
    return ok;
}

}  // namespace

bool SrtpSession::protectRtp(std::vector<uint8_t>& packet) { return protectVector(*this, packet, false); }

bool SrtpSession::protectRtcp(std::vector<uint8_t>& packet) { return protectVector(*this, packet, true); }

bool SrtpSession::unprotectRtp(std::vector<uint8_t>& packet) {
    if (packet.size() < 12) return false;
    int len = int(packet.size());
    srtp_err_status_t err;
    {
        std::lock_guard<std::mutex> lock(mInMutex);
        err = srtp_unprotect(mIn, packet.data(), &len);
    }
    if (err != srtp_err_status_ok) return false;
    packet.resize(size_t(len));
    return true;
}

bool SrtpSession::unprotectRtcp(std::vector<uint8_t>& packet) {
    if (packet.size() < 8) return false;
    int len = int(packet.size());
    srtp_err_status_t err;
    {
        std::lock_guard<std::mutex> lock(mInMutex);
        err = srtp_unprotect_rtcp(mIn, packet.data(), &len);
    }
    if (err != srtp_err_status_ok) return false;
    packet.resize(size_t(len));
    return true;
}

}  // namespace rtc::impl
