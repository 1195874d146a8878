#pragma once

// For comparison only: the two primitives of SRTP's AES_CM_128_HMAC_SHA1_80 straight from OpenSSL,
// contexts kept between packets (AES-128 in counter mode over the payload, HMAC-SHA1 over header,
// payload and roll-over counter). Not a protocol implementation: it shows what the cryptography
// costs without the NSS machinery inside Debian's libsrtp2. One thread; owns its OpenSSL contexts.

#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstddef>
#include <cstdint>

class OpenSslCtrHmacSha1
{
public:
    OpenSslCtrHmacSha1()
    {
        EVP_EncryptInit_ex (cipher, EVP_aes_128_ctr(), nullptr, aesKey, iv);
        OSSL_PARAM params[] = { OSSL_PARAM_construct_utf8_string ("digest", const_cast<char*> ("SHA1"), 0),
                                OSSL_PARAM_construct_end() };
        EVP_MAC_init (hmac, authKey, sizeof authKey, params);
    }
    ~OpenSslCtrHmacSha1()
    {
        EVP_MAC_CTX_free (hmac);
        EVP_MAC_free (mac);
        EVP_CIPHER_CTX_free (cipher);
    }
    OpenSslCtrHmacSha1 (const OpenSslCtrHmacSha1&) = delete;
    OpenSslCtrHmacSha1& operator= (const OpenSslCtrHmacSha1&) = delete;

    // packet: a 12-byte header, the payload, 4 bytes of roll-over counter, then room for the 20-byte tag.
    void protect (uint8_t* packet, size_t payload, unsigned sequence)
    {
        iv[15] = (unsigned char) sequence;
        int out = 0;
        size_t tag = 0;
        EVP_EncryptInit_ex (cipher, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate (cipher, packet + 12, &out, packet + 12, (int) payload);
        EVP_MAC_init (hmac, nullptr, 0, nullptr);
        EVP_MAC_update (hmac, packet, 12 + payload + 4);
        EVP_MAC_final (hmac, packet + 12 + payload, &tag, 20);
    }

private:
    unsigned char aesKey[16] = { 7 }, iv[16] = { 9 }, authKey[20] = { 5 };
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    EVP_MAC* mac = EVP_MAC_fetch (nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* hmac = EVP_MAC_CTX_new (mac);
};
