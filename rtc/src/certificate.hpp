// Our DTLS identity: certificate and private key.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rtc::impl {

class Certificate {
public:
    // From PEM text; throws std::invalid_argument when either text does not parse or
    // the key does not belong to the certificate.
    static std::shared_ptr<Certificate> fromPem(const std::string& certPem, const std::string& keyPem);
    // A fresh self-signed ECDSA P-256 certificate.
    static std::shared_ptr<Certificate> generate(const std::string& commonName = "rtc");

    ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    X509* x509() const { return mX509; }
    EVP_PKEY* key() const { return mKey; }
    // "sha-256 AB:CD:..."
    const std::string& fingerprint() const { return mFingerprint; }

private:
    Certificate(X509* x509, EVP_PKEY* key);
    X509* mX509;
    EVP_PKEY* mKey;
    std::string mFingerprint;
};

// Digest of a certificate's DER form; algorithm "sha-1", "sha-256", ... Empty on failure.
std::vector<uint8_t> certificateDigest(X509* cert, const std::string& algorithm);

}  // namespace rtc::impl
