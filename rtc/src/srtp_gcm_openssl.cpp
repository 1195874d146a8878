#include "srtp_gcm_openssl.hpp"

#include "log.hpp"

#include <openssl/evp.h>
#include <srtp2/cipher.h>

#include <climits>
#include <new>
#include <string>

// Our private libsrtp2 defines its own AES-128-GCM type but declares it in no installed header.
// Its known-answer tests check ours.
extern "C" const srtp_cipher_type_t srtp_aes_gcm_128;

namespace rtc::impl {

namespace {

struct GcmState {
    EVP_CIPHER_CTX* ctx = nullptr;
    int tagLength = 16;  // libsrtp2 has 8 and 16 (its known-answer tests use both); ours ask for 16
    bool encrypting = true;
};

GcmState& stateOf(void* state) { return *static_cast<GcmState*>(state); }

// What gcmAlloc stamps on each instance. Registered into our private libsrtp2, whose table lives
// in this image as the type does: neither outlives the other, and no other user of libsrtp2 in
// the process ever sees it. Never changed once registered, so no live session's cipher changes.
srtp_cipher_type_t gType{};

srtp_err_status_t gcmAlloc(srtp_cipher_pointer_t* cp, int keyLength, int tagLength) {
    // libsrtp2 hands the key with the salt after it; the salt is its business (the IV).
    if (!cp || keyLength != SRTP_AES_GCM_128_KEY_LEN_WSALT || (tagLength != 8 && tagLength != 16))
        return srtp_err_status_bad_param;
    auto* cipher = new (std::nothrow) srtp_cipher_t{};
    auto* state = new (std::nothrow) GcmState{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!cipher || !state || !ctx) {
        EVP_CIPHER_CTX_free(ctx);
        delete state;
        delete cipher;
        return srtp_err_status_alloc_fail;
    }
    state->ctx = ctx;
    state->tagLength = tagLength;
    cipher->type = &gType;
    cipher->state = state;
    cipher->key_len = keyLength;
    cipher->algorithm = SRTP_AES_GCM_128;  // what makes libsrtp2 take its AEAD packet path
    *cp = cipher;
    return srtp_err_status_ok;
}

srtp_err_status_t gcmDealloc(srtp_cipher_pointer_t cipher) {
    if (!cipher) return srtp_err_status_bad_param;
    auto* state = static_cast<GcmState*>(cipher->state);
    if (state) EVP_CIPHER_CTX_free(state->ctx);  // wipes the key schedule
    delete state;
    delete cipher;
    return srtp_err_status_ok;
}

srtp_err_status_t gcmInit(void* state, const uint8_t* key) {
    GcmState& s = stateOf(state);
    if (!key || EVP_CipherInit_ex(s.ctx, EVP_aes_128_gcm(), nullptr, key, nullptr, 1) != 1)
        return srtp_err_status_init_fail;
    s.encrypting = true;
    return srtp_err_status_ok;
}

// One per packet: the key schedule stays, the GCM state starts over with this IV.
srtp_err_status_t gcmSetIv(void* state, uint8_t* iv, srtp_cipher_direction_t direction) {
    GcmState& s = stateOf(state);
    s.encrypting = direction != srtp_direction_decrypt;
    if (EVP_CipherInit_ex(s.ctx, nullptr, nullptr, nullptr, iv, s.encrypting ? 1 : 0) != 1) return srtp_err_status_init_fail;
    return srtp_err_status_ok;
}

// May come more than once per packet (SRTCP adds its index after the header).
srtp_err_status_t gcmSetAad(void* state, const uint8_t* aad, uint32_t length) {
    GcmState& s = stateOf(state);
    int out = 0;
    if (length > uint32_t(INT_MAX) || EVP_CipherUpdate(s.ctx, nullptr, &out, aad, int(length)) != 1)
        return srtp_err_status_algo_fail;
    return srtp_err_status_ok;
}

// In place; the tag comes from gcmGetTag afterwards.
srtp_err_status_t gcmEncrypt(void* state, uint8_t* buffer, unsigned int* length) {
    GcmState& s = stateOf(state);
    int out = 0;
    if (!s.encrypting || !length || *length > unsigned(INT_MAX)) return srtp_err_status_bad_param;
    if (*length > 0 && EVP_CipherUpdate(s.ctx, buffer, &out, buffer, int(*length)) != 1) return srtp_err_status_cipher_fail;
    return srtp_err_status_ok;
}

srtp_err_status_t gcmGetTag(void* state, uint8_t* tag, uint32_t* length) {
    GcmState& s = stateOf(state);
    unsigned char none[16];  // GCM writes nothing at the end; OpenSSL wants somewhere to write it
    int out = 0;
    if (!s.encrypting || !tag || !length) return srtp_err_status_bad_param;
    if (EVP_CipherFinal_ex(s.ctx, none, &out) != 1 ||
        EVP_CIPHER_CTX_ctrl(s.ctx, EVP_CTRL_AEAD_GET_TAG, s.tagLength, tag) != 1)
        return srtp_err_status_algo_fail;
    *length = uint32_t(s.tagLength);
    return srtp_err_status_ok;
}

// In place over ciphertext followed by its tag; on success `length` loses the tag.
srtp_err_status_t gcmDecrypt(void* state, uint8_t* buffer, unsigned int* length) {
    GcmState& s = stateOf(state);
    if (s.encrypting || !length || *length < unsigned(s.tagLength) || *length > unsigned(INT_MAX))
        return srtp_err_status_bad_param;
    const int ciphertext = int(*length) - s.tagLength;
    unsigned char none[16];
    int out = 0;
    if (EVP_CIPHER_CTX_ctrl(s.ctx, EVP_CTRL_AEAD_SET_TAG, s.tagLength, buffer + ciphertext) != 1 ||
        (ciphertext > 0 && EVP_CipherUpdate(s.ctx, buffer, &out, buffer, ciphertext) != 1))
        return srtp_err_status_cipher_fail;
    if (EVP_CipherFinal_ex(s.ctx, none, &out) != 1) return srtp_err_status_auth_fail;
    *length = unsigned(ciphertext);
    return srtp_err_status_ok;
}

bool registerType() {
    gType.alloc = gcmAlloc;
    gType.dealloc = gcmDealloc;
    gType.init = gcmInit;
    gType.set_aad = gcmSetAad;
    gType.encrypt = gcmEncrypt;
    gType.decrypt = gcmDecrypt;
    gType.set_iv = gcmSetIv;
    gType.get_tag = gcmGetTag;
    gType.description = "AES-128 GCM (OpenSSL)";
    gType.test_data = srtp_aes_gcm_128.test_data;
    gType.id = kOpenSslAesGcm128CipherId;  // the table wants the id it files the type under
    const srtp_err_status_t err = srtp_replace_cipher_type(&gType, kOpenSslAesGcm128CipherId);
    if (err != srtp_err_status_ok) {
        logWarning("SRTP: libsrtp2 refused OpenSSL's AES-GCM (" + std::to_string(int(err)) + "), using its own");
        return false;
    }
    // The table keeps its own copy of the id to look types up by; libsrtp2 splits the key from
    // the salt by the type's own id, and for that this is AES-128-GCM. Before any session exists.
    gType.id = SRTP_AES_GCM_128;
    return true;
}

}  // namespace

bool openSslAesGcmRegistered() {
    static const bool registered = registerType();
    return registered;
}

}  // namespace rtc::impl
