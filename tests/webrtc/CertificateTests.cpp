// The DTLS certificate: what OpenSSL reads back from the PEM texts, and that a manager makes it once
// for all its sessions and listeners.

#include "WebRTCTestSupport.h"

#include "core/ServiceConfig.h"
#include "webrtc/DtlsCertificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

using namespace wtest;

class Certificate : public WebRTCTest
{
};

TEST_F (Certificate, IsASelfSignedRsa2048CertificateOf365DaysForTorvelVey)
{
    std::string certPem, keyPem;
    ASSERT_TRUE (tv::webrtc::makeSelfSignedCertificate (certPem, keyPem));
    EXPECT_EQ (keyPem.rfind ("-----BEGIN PRIVATE KEY-----", 0), 0u) << "unencrypted PKCS#8";

    BIO* certBio = BIO_new_mem_buf (certPem.data(), (int) certPem.size());
    BIO* keyBio = BIO_new_mem_buf (keyPem.data(), (int) keyPem.size());
    X509* cert = PEM_read_bio_X509 (certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey (keyBio, nullptr, nullptr, nullptr);
    ASSERT_NE (cert, nullptr);
    ASSERT_NE (key, nullptr);

    EXPECT_EQ (ASN1_INTEGER_get (X509_get0_serialNumber (cert)), 1);
    char cn[64] = {};
    X509_NAME_get_text_by_NID (X509_get_subject_name (cert), NID_commonName, cn, sizeof (cn));
    EXPECT_STREQ (cn, "TorvelVey");
    EXPECT_EQ (X509_NAME_cmp (X509_get_subject_name (cert), X509_get_issuer_name (cert)), 0);
    int days = -1, seconds = -1;
    ASSERT_EQ (ASN1_TIME_diff (&days, &seconds, X509_get0_notBefore (cert), X509_get0_notAfter (cert)), 1);
    EXPECT_EQ (days, 365);
    EXPECT_EQ (seconds, 0);
    EXPECT_EQ (X509_cmp_current_time (X509_get0_notBefore (cert)), -1) << "valid from now";
    EXPECT_EQ (EVP_PKEY_get_base_id (key), EVP_PKEY_RSA);
    EXPECT_EQ (EVP_PKEY_get_bits (key), 2048);
    EXPECT_EQ (X509_check_private_key (cert, key), 1);
    EXPECT_EQ (X509_verify (cert, key), 1) << "signed with its own key";
    EXPECT_EQ (X509_get_signature_nid (cert), NID_sha256WithRSAEncryption);

    EVP_PKEY_free (key);
    X509_free (cert);
    BIO_free (keyBio);
    BIO_free (certBio);
}

TEST_F (Certificate, AManagerMakesItOnceForEverySessionAndListener)
{
    client = std::make_unique<SignalingClient> (tv::serviceBaseUrl());
    manager = std::make_unique<WebRTCManager> (*client);
    manager->setSessionId ("one");
    const auto cert = manager->dtlsCertPem;
    ASSERT_FALSE (cert.empty());
    manager->disconnect();
    manager->setSessionId ("two");
    manager->addListenerStage2 ("L1", kNoServersTurnList);
    manager->addListenerStage2 ("L2", kNoServersTurnList);
    EXPECT_EQ (manager->dtlsCertPem, cert) << "kept across sessions";
    EXPECT_EQ (logCount ("WebRTC: DTLS certificate generated"), 1);

    // Both listeners present the same certificate in their offers.
    std::string fingerprints[2];
    int i = 0;
    for (const auto* id : { "L1", "L2" })
    {
        std::lock_guard<std::mutex> lock (manager->listenersMutex);
        ASSERT_EQ (manager->listeners.count (id), 1u);
        fingerprints[i++] = manager->listeners[id]->pc->localFingerprint();
    }
    EXPECT_FALSE (fingerprints[0].empty());
    EXPECT_EQ (fingerprints[0], fingerprints[1]);
}
