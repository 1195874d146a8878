/*
 * Holds our DTLS identity as an OpenSSL certificate and private key, made either from PEM text or
 * as a fresh self-signed P-256 certificate. Both factories pass ownership of the two handles to
 * the private constructor, which computes the SHA-256 fingerprint once; the destructor frees both
 * handles. certificateDigest hashes a certificate with a digest named as in SDP fingerprints.
 */
#include "certificate.hpp"

#include "sdp.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <stdexcept>

namespace rtc::impl {

namespace {

// Takes only the lower-case SDP names; any other spelling gives null, and certificateDigest then
// returns an empty vector.
const EVP_MD* digestOf(const std::string& alg) {
    if (alg == "sha-1") return EVP_sha1();
    if (alg == "sha-224") return EVP_sha224();
    if (alg == "sha-256") return EVP_sha256();
    if (alg == "sha-384") return EVP_sha384();
    if (alg == "sha-512") return EVP_sha512();
    return nullptr;
}

}  // namespace

std::vector<uint8_t> certificateDigest(X509* cert, const std::string& algorithm) {
    const EVP_MD* md = digestOf(algorithm);
    if (!md || !cert) return {};
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The digest fills at most EVP_MAX_MD_SIZE bytes, for example 32 for sha-256. A failure
    // returns empty, which never equals an expected fingerprint.
    if (X509_digest(cert, md, buf, &len) != 1) return {};
    return std::vector<uint8_t>(buf, buf + len);
}

Certificate::Certificate(X509* x509, EVP_PKEY* key) : mX509(x509), mKey(key) {
    mFingerprint = "sha-256 " + formatFingerprintHex(certificateDigest(mX509, "sha-256"));
}

Certificate::~Certificate() {
    X509_free(mX509);
    EVP_PKEY_free(mKey);
}

// Each failure path frees what has been read so far before it throws. On success the returned
// object owns both handles.
std::shared_ptr<Certificate> Certificate::fromPem(const std::string& certPem, const std::string& keyPem) {
    BIO* cb = BIO_new_mem_buf(certPem.data(), int(certPem.size()));
    X509* x = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(cb);
    if (!x) throw std::invalid_argument("DTLS certificate PEM does not parse");
    BIO* kb = BIO_new_mem_buf(keyPem.data(), int(keyPem.size()));
    // An empty pass phrase: a key that needs one is refused rather than prompted for.
    EVP_PKEY* k = kb ? PEM_read_bio_PrivateKey(kb, nullptr, [](char*, int, int, void*) { return 0; }, nullptr) : nullptr;
    BIO_free(kb);
    if (!k) {
        X509_free(x);
        throw std::invalid_argument("DTLS private key PEM does not parse");
    }
    // Refuses a key that parses but does not belong to this certificate.
    if (X509_check_private_key(x, k) != 1) {
        X509_free(x);
        EVP_PKEY_free(k);
        throw std::invalid_argument("DTLS private key does not match the certificate");
    }
    return std::shared_ptr<Certificate>(new Certificate(x, k));
}

std::shared_ptr<Certificate> Certificate::generate(const std::string& commonName) {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!k) throw std::runtime_error("key generation failed");
    X509* x = X509_new();
    // ok chains the steps, so the first failure skips the rest and reaches the single cleanup.
    // Version value 2 means X.509 v3.
    bool ok = x != nullptr;
    ok = ok && X509_set_version(x, 2) == 1;
    ok = ok && ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1;
    // Valid from one hour before now until thirty days after, so a peer clock that is slightly
    // behind still accepts the certificate.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr;
    ok = ok && X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600) != nullptr;
    ok = ok && X509_set_pubkey(x, k) == 1;
    X509_NAME* name = ok ? X509_get_subject_name(x) : nullptr;
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1;
    // Issuer equals subject, and the certificate is signed with its own key, which makes it
    // self-signed.
    ok = ok && X509_set_issuer_name(x, name) == 1;
    ok = ok && X509_sign(x, k, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(x);
        EVP_PKEY_free(k);
        throw std::runtime_error("certificate generation failed");
    }
    return std::shared_ptr<Certificate>(new Certificate(x, k));
}

}  // namespace rtc::impl
