// The manager's DTLS certificate, made once with OpenSSL and kept for the manager's life.

#include "webrtc/DtlsCertificate.h"
#include "webrtc/WebRTCManager.h"

#include "core/Log.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace
{
// One deleter overloaded for the three OpenSSL types, so each Owned pointer frees its object on
// every return path below.
struct Freer
{
    void operator() (EVP_PKEY* p) const { EVP_PKEY_free (p); }
    void operator() (X509* p) const { X509_free (p); }
    void operator() (BIO* p) const { BIO_free (p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Freer>;

// Copies the memory BIO's contents out, because the pointer from BIO_get_mem_data belongs to the
// BIO and dies with it; an empty or failed BIO gives an empty string.
std::string bioText (BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data (bio, &data);
    return (data != nullptr && size > 0) ? std::string (data, static_cast<size_t> (size)) : std::string();
}
} // namespace

namespace tv::webrtc
{
bool makeSelfSignedCertificate (std::string& certPem, std::string& keyPem)
{
    // Both texts are cleared first, so every failure path below returns with both empty.
    certPem.clear();
    keyPem.clear();

    Owned<EVP_PKEY> key (EVP_PKEY_Q_keygen (nullptr, nullptr, "RSA", static_cast<size_t> (2048)));
    Owned<X509> cert (X509_new());
    if (key == nullptr || cert == nullptr)
    {
        sl_log_error ("WebRTC: DTLS key generation failed");
        return false;
    }

    X509_NAME* name = X509_get_subject_name (cert.get());
    // Each step runs only if the ones before it succeeded. The subject name belongs to the
    // certificate, and using it as the issuer too makes the certificate self-signed. Signing comes
    // last so it covers every field set before it.
    const bool built = ASN1_INTEGER_set (X509_get_serialNumber (cert.get()), 1) == 1
                    && X509_gmtime_adj (X509_getm_notBefore (cert.get()), 0) != nullptr
                    && X509_gmtime_adj (X509_getm_notAfter (cert.get()), 31536000L) != nullptr
                    && X509_set_pubkey (cert.get(), key.get()) == 1
                    && X509_NAME_add_entry_by_txt (name, "CN", MBSTRING_ASC,
                                                   reinterpret_cast<const unsigned char*> ("TorvelVey"), -1, -1, 0) == 1
                    && X509_set_issuer_name (cert.get(), name) == 1
                    && X509_sign (cert.get(), key.get(), EVP_sha256()) > 0;
    if (! built)
    {
        sl_log_error ("WebRTC: DTLS certificate signing failed");
        return false;
    }

    Owned<BIO> certBio (BIO_new (BIO_s_mem()));
    Owned<BIO> keyBio (BIO_new (BIO_s_mem()));
    if (certBio == nullptr || keyBio == nullptr || PEM_write_bio_X509 (certBio.get(), cert.get()) != 1
        || PEM_write_bio_PrivateKey (keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    {
        sl_log_error ("WebRTC: DTLS certificate PEM output failed");
        return false;
    }

    certPem = bioText (certBio.get());
    keyPem = bioText (keyBio.get());
    // Both texts are needed together: if either came out empty, both are cleared.
    if (certPem.empty() || keyPem.empty())
    {
        certPem.clear();
        keyPem.clear();
        return false;
    }
    return true;
}
} // namespace tv::webrtc

void WebRTCManager::ensureDtlsCert()
{
    // Generates only while either text is empty, so a manager keeps a single certificate. A failed
    // attempt leaves both empty, and the next call tries again.
    if (! dtlsCertPem.empty() && ! dtlsKeyPem.empty())
        return;
    if (tv::webrtc::makeSelfSignedCertificate (dtlsCertPem, dtlsKeyPem))
        sl_log_info ("WebRTC: DTLS certificate generated");
}
