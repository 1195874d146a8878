// SRTP/SRTCP for one DTLS association, in the protection profile DTLS-SRTP agreed on. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

struct srtp_ctx_t_;

namespace rtc::impl {

// The DTLS-SRTP protection profiles we speak. AEAD_AES_128_GCM runs on OpenSSL's AES-GCM
// (srtp_gcm_openssl.hpp); AES_CM_128_HMAC_SHA1_80 runs on NSS inside Debian's libsrtp2, which
// builds the HMAC context anew for every packet, at several times the cost. So we prefer
// GCM; every WebRTC peer speaks the other one.
enum class SrtpProfile { AesCm128HmacSha1_80, AeadAes128Gcm };
constexpr size_t srtpKeyLength(SrtpProfile) { return 16; }
constexpr size_t srtpSaltLength(SrtpProfile p) { return p == SrtpProfile::AeadAes128Gcm ? 12 : 14; }
const char* srtpProfileName(SrtpProfile p);  // as DTLS names it, e.g. "SRTP_AEAD_AES_128_GCM"

class SrtpSession {
public:
    // `localKey` protects what we send, `remoteKey` opens what we receive; each is the master
    // key followed by the master salt, of the lengths `profile` has. Throws on failure.
    SrtpSession(const std::vector<uint8_t>& localKey, const std::vector<uint8_t>& remoteKey,
                SrtpProfile profile = SrtpProfile::AesCm128HmacSha1_80);
    ~SrtpSession();
    SrtpSession(const SrtpSession&) = delete;
    SrtpSession& operator=(const SrtpSession&) = delete;

    static constexpr size_t kMaxTrailer = 148;  // room needed after a packet to protect it (either profile)

    // In place; `packet` grows by the authentication trailer. False on failure.
    bool protectRtp(std::vector<uint8_t>& packet);
    bool protectRtcp(std::vector<uint8_t>& packet);
    // In place in a buffer of `room` bytes, at least `size` + kMaxTrailer: `size` becomes the
    // protected length. False on failure (the buffer's contents are then undefined).
    bool protect(uint8_t* packet, size_t& size, size_t room, bool rtcp);
    // In place; false when the packet does not authenticate (or is replayed).
    bool unprotectRtp(std::vector<uint8_t>& packet);
    bool unprotectRtcp(std::vector<uint8_t>& packet);

private:
    std::mutex mOutMutex, mInMutex;
    srtp_ctx_t_* mOut = nullptr;
    srtp_ctx_t_* mIn = nullptr;
};

// RFC 5761 / 7983: is this RTP-range datagram RTCP (payload type 192..223)?
inline bool isRtcp(const uint8_t* data, size_t size) {
    return size >= 2 && data[1] >= 192 && data[1] <= 223;
}

}  // namespace rtc::impl
