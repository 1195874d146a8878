/*
 * Builds OpenSSL test certificates and keys, and gives tests a temporary directory and a count of
 * open descriptors. makeCert assembles a version 3 certificate, self-signed or signed by an
 * issuer, and pemOf turns a certificate or key into PEM text through a memory BIO that bioText
 * copies out. makeTestPki chains these: a CA, then a server certificate it signs for one host,
 * written as three PEM files. TempDir creates its directory with mkdtemp and removes the whole
 * tree when destroyed.
 */
#include "test_util.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace rtctest {

namespace {

std::string bioText(BIO* b) {
    char* data = nullptr;
    // The BIO's data is not NUL-terminated, so the returned length bounds the copy, which must
    // happen before the caller frees the BIO.
    long n = BIO_get_mem_data(b, &data);
    return std::string(data, size_t(n));
}

X509* makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, bool ca, const std::string& san) {
    X509* x = X509_new();
    // The value 2 means X.509 version 3, which extensions require.
    X509_set_version(x, 2);
    // The CA and its server certificate get distinct serials under the same issuer name.
    ASN1_INTEGER_set(X509_get_serialNumber(x), ca ? 1 : 2);
    // Backdated one hour, so the certificate is already valid when first checked.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // With no issuer the issuer name is the subject itself, which makes the certificate
    // self-signed.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        // A value that X509V3_EXT_conf_nid cannot parse adds nothing; X509_add_ext keeps its own
        // copy, so the local extension is freed.
        if (ext) {
            X509_add_ext(x, ext, -1);
            X509_EXTENSION_free(ext);
        }
    };
    if (ca) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add(NID_basic_constraints, "CA:FALSE");
        add(NID_ext_key_usage, "serverAuth");
        // An empty san leaves the server certificate with no subjectAltName at all.
        if (!san.empty()) add(NID_subject_alt_name, san.c_str());
    }
    X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256());
    return x;
}

void writeFile(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

std::string pemOf(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    std::string s = bioText(b);
    BIO_free(b);
    return s;
}

std::string pemOf(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    std::string s = bioText(b);
    BIO_free(b);
    return s;
}

}  // namespace

std::pair<std::string, std::string> makeRsaCertificatePem(const std::string& commonName) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // 31536000 seconds is 365 days, starting now with no backdating.
    X509_gmtime_adj(X509_getm_notAfter(x), 31536000L);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    auto out = std::make_pair(pemOf(x), pemOf(key));
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

void makeTestPki(const std::string& dir, const std::string& host) {
    EVP_PKEY* caKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* ca = makeCert(caKey, "Torvel Test CA", nullptr, nullptr, true, "");
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    in_addr a4;
    const std::string san = (inet_pton(AF_INET, host.c_str(), &a4) == 1 ? "IP:" : "DNS:") + host;  // only this name
    X509* cert = makeCert(key, host, ca, caKey, false, san);
    writeFile(dir + "/ca.pem", pemOf(ca));
    writeFile(dir + "/server.pem", pemOf(cert));
    writeFile(dir + "/server.key", pemOf(key));
    X509_free(ca);
    X509_free(cert);
    EVP_PKEY_free(caKey);
    EVP_PKEY_free(key);
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tvrtc-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string's own buffer, which then holds the created path.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    mPath = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    std::filesystem::remove_all(mPath, ec);
}

size_t openDescriptors() {
    size_t n = 0;
    // The count includes the descriptor the iterator itself holds open on /proc/self/fd.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace rtctest
