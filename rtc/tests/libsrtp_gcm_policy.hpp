// A libsrtp2 policy for AES-128-GCM with 16-byte tags, as our sessions ask for it, for the tests
// and benches that make raw libsrtp2 sessions of libsrtp2's own cipher (SRTP_AES_GCM_128) or of
// ours (kOpenSslAesGcm128CipherId). `key` (key, then salt) must live until srtp_create returns.
#pragma once

#include <srtp2/srtp.h>

#include <cstdint>
#include <cstring>

namespace rtctest {

inline srtp_policy_t libsrtpGcmPolicy(uint32_t cipher, srtp_ssrc_type_t direction, uint8_t* key) {
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    policy.rtp.cipher_type = policy.rtcp.cipher_type = cipher;
    policy.ssrc.type = direction;
    policy.key = key;
    policy.window_size = 1024;
    return policy;
}

}  // namespace rtctest
