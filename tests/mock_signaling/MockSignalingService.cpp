/*
 * Starts a Python mock signaling server as a child process and drives it over HTTPS for tests. The
 * constructor calls start(), which makes a temporary directory, mints a test CA, an unrelated CA
 * and a server certificate, spawns the child on a pipe, and reads its "PORT <n>" line. stop()
 * closes that pipe, reaps or kills the child and deletes the directory. Every query goes through
 * request(), which pins the certificate's host name to 127.0.0.1. control() adds the /__mock
 * prefix, checks the status and parses the JSON reply, and the session, listener, rule and
 * request-log helpers are thin wrappers over it.
 */
#include "MockSignalingService.h"

#include "TiedChild.h"

#include <curl/curl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef TV_MOCK_SIGNALING_SCRIPT
#error "TV_MOCK_SIGNALING_SCRIPT must name mock_service.py"
#endif
#ifndef TV_MOCK_SIGNALING_PYTHON
// Used when the build gives no interpreter. The script path has no default: without it the #error
// above stops the build.
#define TV_MOCK_SIGNALING_PYTHON "/usr/bin/python3"
#endif

namespace tvtest
{
namespace
{
using Clock = std::chrono::steady_clock;

// Goes through unsigned char so bytes above 127 never reach tolower as negative values.
// RecordedRequest uses it on lookup names, and fetchLog uses it on stored keys, so header lookups
// ignore case.
std::string toLower (std::string_view text)
{
    std::string out (text);
    for (auto& c : out)
        c = static_cast<char> (std::tolower (static_cast<unsigned char> (c)));
    return out;
}

// Decodes the standard base64 alphabet. Any other character, such as '=' padding or a newline, is
// skipped rather than rejected, so bad input gives a shorter result instead of an error.
std::string base64Decode (std::string_view in)
{
    auto value = [] (char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (const char c : in)
    {
        const int v = value (c);
        if (v < 0)
            continue; // padding
        // Example "TWE=": T=19 and W=22 give acc=1238 with 12 bits, so one byte 1238>>4=77 ('M')
        // comes out and 4 bits are left. E=4 then gives byte 97 ('a'). Old high bits drop off the
        // uint32, but only the low bits below the current count are ever read.
        acc = (acc << 6) | static_cast<uint32_t> (v);
        bits += 6;
        if (bits >= 8)
        {
            bits -= 8;
            out += static_cast<char> ((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// ---- certificates ------------------------------------------------------------------------

std::string opensslError (const std::string& what)
{
    // Reports only the earliest error in OpenSSL's error queue for this thread.
    char buffer[256] = {};
    ERR_error_string_n (ERR_get_error(), buffer, sizeof (buffer));
    return "MockSignalingService: " + what + " failed: " + buffer;
}

// Deleters let keys and certificates be freed on every throw path in makeCert and start.
struct KeyFree { void operator() (EVP_PKEY* k) const { EVP_PKEY_free (k); } };
struct CertFree { void operator() (X509* c) const { X509_free (c); } };
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

KeyPtr newKey()
{
    // A P-256 EC key. A null result means generation failed and becomes an exception.
    KeyPtr key (EVP_EC_gen ("P-256"));
    if (! key)
        throw std::runtime_error (opensslError ("EC key generation"));
    return key;
}

// issuer == nullptr makes a self-signed certificate.
CertPtr makeCert (EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* signingKey,
                  const std::vector<std::pair<int, std::string>>& extensions)
{
    // Builds and signs an X509v3 certificate. The subject key is `key`, and the signature comes
    // from `signingKey`: the issuer's key, or the certificate's own key when self-signed.
    CertPtr cert (X509_new());
    if (! cert)
        throw std::runtime_error (opensslError ("X509_new"));
    X509* c = cert.get();
    // The value is zero-based, so 2 means v3, which the extensions added below need.
    X509_set_version (c, 2);

    unsigned char serial[16];
    if (RAND_bytes (serial, sizeof (serial)) != 1)
        throw std::runtime_error (opensslError ("RAND_bytes"));
    // Clearing the top bit keeps the 128-bit serial positive as a DER INTEGER. Randomness keeps
    // certificates from separate runs distinct.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn (serial, sizeof (serial), nullptr);
    BN_to_ASN1_INTEGER (bn, X509_get_serialNumber (c));
    BN_free (bn);

    // An hour of slack before now tolerates small clock differences; a week is plenty for a test.
    X509_gmtime_adj (X509_getm_notBefore (c), -3600);
    // Valid until one week after now.
    X509_gmtime_adj (X509_getm_notAfter (c), 7L * 24 * 3600);
    X509_set_pubkey (c, key);

    X509_NAME* name = X509_get_subject_name (c);
    X509_NAME_add_entry_by_txt (name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*> ("Torvel Vey tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt (name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*> (commonName.c_str()), -1, -1, 0);
    // For a self-signed certificate the issuer name is the subject just filled in, so both entries
    // must be added before this line.
    X509_set_issuer_name (c, issuer != nullptr ? X509_get_subject_name (issuer) : name);

    for (const auto& [nid, value] : extensions)
    {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb (&ctx);
        // The context names the issuer so "keyid:always" can copy the issuer's subject key
        // identifier. That is why makeCa adds a "hash" subject key identifier. A self-signed
        // certificate acts as its own issuer here.
        X509V3_set_ctx (&ctx, issuer != nullptr ? issuer : c, c, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_nconf_nid (nullptr, &ctx, nid, value.c_str());
        if (ext == nullptr)
            throw std::runtime_error (opensslError ("certificate extension " + value));
        X509_add_ext (c, ext, -1);
        X509_EXTENSION_free (ext);
    }

    // Signing comes last: any change after it would invalidate the signature.
    if (X509_sign (c, signingKey, EVP_sha256()) <= 0)
        throw std::runtime_error (opensslError ("X509_sign"));
    return cert;
}

// Owns a CA certificate and the key that signs with it.
struct CertAndKey
{
    CertPtr cert;
    KeyPtr key;
};

CertAndKey makeCa (const std::string& commonName)
{
    // The key must exist before the certificate, because it serves as both the subject key and the
    // signing key.
    CertAndKey ca { nullptr, newKey() };
    ca.cert = makeCert (ca.key.get(), commonName, nullptr, ca.key.get(),
                        { { NID_basic_constraints, "critical,CA:TRUE" },
                          { NID_key_usage, "critical,keyCertSign,cRLSign" },
                          { NID_subject_key_identifier, "hash" } });
    return ca;
}

// Creates the file with its final mode at open time, so server.key is 0600 from the start. An
// existing file is truncated. The callback returns false to report failure. A failing fclose also
// throws, which catches buffered write errors. Once fdopen succeeds, fclose owns and closes the
// descriptor.
void writeFile (const std::string& path, mode_t mode, const std::function<bool (FILE*)>& write)
{
    const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        throw std::runtime_error ("MockSignalingService: cannot write " + path + ": " + std::strerror (errno));
    FILE* f = ::fdopen (fd, "w");
    if (f == nullptr)
    {
        ::close (fd);
        throw std::runtime_error ("MockSignalingService: fdopen failed for " + path);
    }
    const bool ok = write (f);
    if (std::fclose (f) != 0 || ! ok)
        throw std::runtime_error ("MockSignalingService: writing " + path + " failed");
}

void writeCert (const std::string& path, X509* cert)
{
    // PEM_write_X509 returns 1 on success, and anything else turns into an exception in writeFile.
    writeFile (path, 0644, [cert] (FILE* f) { return PEM_write_X509 (f, cert) == 1; });
}

// ---- HTTP --------------------------------------------------------------------------------

size_t appendToString (char* data, size_t size, size_t count, void* target)
{
    // curl write callback. Returning the full byte count tells curl everything was taken; a
    // smaller count would abort the transfer.
    static_cast<std::string*> (target)->append (data, size * count);
    return size * count;
}

// curl_global_init must run once before any easy handle. The constructor calls this, so every
// MockSignalingService is covered.
void initCurlOnce()
{
    static std::once_flag once;
    std::call_once (once, [] { curl_global_init (CURL_GLOBAL_DEFAULT); });
}

// Never throws for transport failures. A failed transfer returns status -1 with curl's message,
// plus the detail from the error buffer when there is any.
HttpReply performRequest (const std::string& url, const std::string& method, const std::string& body,
                          const std::vector<std::string>& headerLines, long timeoutMs,
                          const std::string& caFile, const std::string& resolveEntry)
{
    HttpReply reply;
    CURL* h = curl_easy_init();
    if (h == nullptr)
    {
        reply.error = "curl_easy_init failed";
        return reply;
    }
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // Keeps curl from using signals for timeouts, which would disturb other threads in the test
    // process.
    curl_easy_setopt (h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (h, CURLOPT_URL, url.c_str());
    // Sends the path exactly as given, without folding "/./" or "/../", so tests can target raw
    // paths that percentEncodeSegment produced.
    curl_easy_setopt (h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt (h, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt (h, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt (h, CURLOPT_SSL_VERIFYPEER, 1L);
    // Level 2 checks the server name against the certificate's names, which is why start requires
    // certNames to contain the host used here.
    curl_easy_setopt (h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt (h, CURLOPT_HTTP_VERSION, static_cast<long> (CURL_HTTP_VERSION_1_1));
    curl_easy_setopt (h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt (h, CURLOPT_WRITEFUNCTION, appendToString);
    curl_easy_setopt (h, CURLOPT_WRITEDATA, &reply.body);

    // GET never sends a body. POST always sends one, even an empty one. Any other method becomes a
    // custom request and carries a body only when it is non-empty: DELETE with "" sends none, PUT
    // with "{}" sends it.
    if (method == "POST")
        curl_easy_setopt (h, CURLOPT_POST, 1L);
    else if (method != "GET")
        curl_easy_setopt (h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method != "GET" && (method == "POST" || ! body.empty()))
    {
        // curl keeps a pointer rather than a copy, so `body` must outlive curl_easy_perform, which
        // it does as a caller's reference.
        curl_easy_setopt (h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt (h, CURLOPT_POSTFIELDSIZE, static_cast<long> (body.size()));
    }

    curl_slist* headers = nullptr;
    for (const auto& line : headerLines)
        headers = curl_slist_append (headers, line.c_str());
    // A header with an empty value removes curl's "Expect: 100-continue", so POSTs don't stall
    // waiting for an interim reply.
    headers = curl_slist_append (headers, "Expect:");
    curl_easy_setopt (h, CURLOPT_HTTPHEADER, headers);

    curl_slist* resolve = nullptr;
    if (! resolveEntry.empty())
    {
        resolve = curl_slist_append (nullptr, resolveEntry.c_str());
        curl_easy_setopt (h, CURLOPT_RESOLVE, resolve);
    }

    const CURLcode rc = curl_easy_perform (h);
    if (rc == CURLE_OK)
    {
        // The status is read only after a completed transfer; on failure it is forced to -1 below.
        curl_easy_getinfo (h, CURLINFO_RESPONSE_CODE, &reply.status);
    }
    else
    {
        reply.status = -1;
        reply.error = curl_easy_strerror (rc);
        if (errorBuffer[0] != 0)
            reply.error += std::string (": ") + errorBuffer;
    }
    // The lists stay alive until the transfer is done. Freeing a null list does nothing.
    curl_slist_free_all (headers);
    curl_slist_free_all (resolve);
    curl_easy_cleanup (h);
    return reply;
}

// Short alias used when building the /__mock paths below.
std::string enc (const std::string& segment)
{
    return percentEncodeSegment (segment);
}

// Maps the mock's offer object onto ListenerOffer. readOffer and session() share it.
ListenerOffer offerFromJson (const Json& j)
{
    ListenerOffer offer;
    offer.offer = j["offer"].asString();
    offer.iceCandidates = j["iceCandidates"].asStringArray();
    offer.bufferMs = j["bufferMs"];
    return offer;
}
} // namespace

// ---- RecordedRequest ---------------------------------------------------------------------

std::string RecordedRequest::path() const
{
    // Everything before the first '?', or the whole target when there is none: "/a?b=1" gives
    // "/a".
    return target.substr (0, target.find ('?'));
}

std::string RecordedRequest::query() const
{
    // Empty when there is no '?'. "/a?b=1" gives "b=1".
    const auto q = target.find ('?');
    return q == std::string::npos ? std::string() : target.substr (q + 1);
}

bool RecordedRequest::hasHeader (std::string_view name) const
{
    // fetchLog stores keys in lower case, so lowering the name gives a case-insensitive test.
    return headers.count (toLower (name)) != 0;
}

std::optional<std::string> RecordedRequest::header (std::string_view name) const
{
    const auto it = headers.find (toLower (name));
    if (it == headers.end())
        return std::nullopt;
    // Repeated headers come back joined with ", ", as fetchLog stores them.
    return it->second;
}

std::optional<Json> RecordedRequest::json() const
{
    // Parses the recorded body as JSON. The result is empty when Json::parse gives nothing.
    return Json::parse (body);
}

// Keeps letters, digits and "-_.~" and writes every other byte as uppercase %XX. "a/b" gives
// "a%2Fb", and "" stays "".
std::string percentEncodeSegment (std::string_view text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // A segment of dots alone is escaped whole: as it is, a URL parser would fold it away.
    const bool dotsOnly = ! text.empty() && text.find_first_not_of ('.') == std::string_view::npos;
    for (const char ch : text)
    {
        const auto c = static_cast<unsigned char> (ch);
        if (std::isalnum (c) != 0 || c == '-' || c == '_' || c == '~' || (c == '.' && ! dotsOnly))
        {
            out += ch;
        }
        else
        {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

// ---- lifetime ----------------------------------------------------------------------------

MockSignalingService::MockSignalingService() : MockSignalingService (Options {}) {}

// A destructor does not run when the constructor throws, so the catch calls stop() itself. That
// closes the pipe, reaps the child and deletes the directory, whatever point start() reached.
MockSignalingService::MockSignalingService (Options opts) : options (std::move (opts))
{
    initCurlOnce();
    try
    {
        start();
    }
    catch (...)
    {
        stop();
        throw;
    }
}

MockSignalingService::~MockSignalingService()
{
    stop();
}

// Order matters: directory, host name, certificates, pipes, child, port line. Each later step
// writes into or reads from what the earlier ones made.
void MockSignalingService::start()
{
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "tv-mock-signaling-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so `pattern` now holds the real directory. It is
    // stored at once so stop() removes it if a later step throws.
    if (::mkdtemp (pattern.data()) == nullptr)
        throw std::runtime_error (std::string ("MockSignalingService: mkdtemp failed: ") + std::strerror (errno));
    dir = pattern;

    // Host name for the fixture's own requests: the IP when the certificate names it, else the
    // first DNS name, pinned to 127.0.0.1.
    for (const auto& name : options.certNames)
        if (name == "IP:127.0.0.1")
            controlHost = "127.0.0.1";
    if (controlHost.empty())
        for (const auto& name : options.certNames)
            if (controlHost.empty() && name.rfind ("DNS:", 0) == 0)
                controlHost = name.substr (4);
    if (controlHost.empty())
        throw std::invalid_argument ("MockSignalingService: certNames must name IP:127.0.0.1 or a DNS name");

    std::string san;
    for (const auto& name : options.certNames)
        san += (san.empty() ? "" : ",") + name;

    const auto ca = makeCa ("Torvel Vey Test CA");
    // This CA never signs anything. Its file gives tests a CA under which the server certificate
    // fails verification.
    const auto other = makeCa ("Torvel Vey Untrusted CA");
    const auto serverKey = newKey();
    // The common name is the control host, and the subjectAltName carries every configured name.
    const auto server = makeCert (serverKey.get(), controlHost, ca.cert.get(), ca.key.get(),
                                  { { NID_basic_constraints, "critical,CA:FALSE" },
                                    { NID_key_usage, "critical,digitalSignature,keyEncipherment" },
                                    { NID_ext_key_usage, "serverAuth" },
                                    { NID_subject_key_identifier, "hash" },
                                    { NID_authority_key_identifier, "keyid:always" },
                                    { NID_subject_alt_name, san } });
    writeCert (caFile(), ca.cert.get());
    writeCert (untrustedCaFile(), other.cert.get());
    writeCert (serverCertFile(), server.get());
    // The private key is written with mode 0600.
    writeFile (dir + "/server.key", 0600, [&serverKey] (FILE* f) {
        return PEM_write_PrivateKey (f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });

    int inPipe[2] = { -1, -1 };
    int outPipe[2] = { -1, -1 };
    // O_CLOEXEC keeps these ends out of any other process the test starts. startTiedChild receives
    // the ends it needs explicitly.
    if (::pipe2 (inPipe, O_CLOEXEC) != 0 || ::pipe2 (outPipe, O_CLOEXEC) != 0)
        throw std::runtime_error ("MockSignalingService: pipe2 failed");

    // Port 0 lets the system pick a free port, which the mock reports back. -u turns off Python's
    // output buffering so the PORT line arrives at once. --watch-stdin pairs with stop(), which
    // ends the mock by closing its stdin.
    std::vector<std::string> args { TV_MOCK_SIGNALING_PYTHON, "-I", "-u", TV_MOCK_SIGNALING_SCRIPT,
                                    "--host", "127.0.0.1", "--port", "0",
                                    "--cert", dir + "/server.pem", "--key", dir + "/server.key",
                                    "--watch-stdin" };
    if (! options.staticDir.empty())
    {
        args.push_back ("--static-dir");
        args.push_back (options.staticDir);
    }
    // Tied to this thread besides its stdin: whatever else holds the pipe (a child the test forked),
    // a test that dies in any way takes the mock with it. The helper also gives the child an empty
    // signal mask and default handling of SIGTERM, SIGINT and SIGPIPE.
    const std::string logPath = dir + "/mock.log";
    // serverLog() reads this file back for error messages.
    const int log = ::open (logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = log < 0 ? -1 : startTiedChild (args, { inPipe[0], outPipe[1], log });
    // errno is saved before the close calls below can overwrite it.
    const int spawnError = pid < 0 ? errno : 0;
    if (log >= 0)
        ::close (log);
    ::close (inPipe[0]);
    ::close (outPipe[1]);
    if (spawnError != 0)
    {
        ::close (inPipe[1]);
        ::close (outPipe[0]);
        throw std::runtime_error (std::string ("MockSignalingService: cannot start " TV_MOCK_SIGNALING_PYTHON ": ")
                                  + std::strerror (spawnError));
    }
    child = pid;
    childStdin = inPipe[1];

    // First line on stdout: "PORT <n>".
    std::string line;
    // The port line gets 20 seconds. The loop reads until a newline, end of file, an error or the
    // deadline, and retries EINTR with the remaining time recomputed.
    const auto deadline = Clock::now() + std::chrono::seconds (20);
    while (line.find ('\n') == std::string::npos)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd p { outPipe[0], POLLIN, 0 };
        const int r = ::poll (&p, 1, static_cast<int> (left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char buffer[256];
        const ssize_t n = ::read (outPipe[0], buffer, sizeof (buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        line.append (buffer, static_cast<size_t> (n));
    }
    ::close (outPipe[0]);
    // A missing "PORT " prefix or newline throws with whatever was read plus the log. The
    // constructor's catch then stops the child.
    if (line.rfind ("PORT ", 0) != 0 || line.find ('\n') == std::string::npos)
        throw std::runtime_error ("MockSignalingService: the mock did not start. Its output:\n" + line + serverLog());
    // atoi stops at the newline, so "PORT 43817\n" gives 43817. Text without digits gives 0, which
    // is rejected below.
    listenPort = std::atoi (line.c_str() + 5);
    if (listenPort <= 0)
        throw std::runtime_error ("MockSignalingService: bad port line: " + line);
}

// Each resource is checked and reset to -1 or empty, so a second call does nothing and a partly
// finished start() is also cleaned up.
void MockSignalingService::stop()
{
    if (childStdin >= 0)
    {
        ::close (childStdin); // end of file on its stdin: the mock exits by itself
        childStdin = -1;
    }
    if (child > 0)
    {
        // Grace period of 3 seconds, polled every 10 ms. WNOHANG returns 0 while the child runs,
        // and an error other than EINTR (such as ECHILD) ends the wait.
        const auto deadline = Clock::now() + std::chrono::seconds (3);
        bool reaped = false;
        while (! reaped && Clock::now() < deadline)
        {
            const pid_t r = ::waitpid (child, nullptr, WNOHANG);
            if (r == child || (r < 0 && errno != EINTR))
                reaped = true;
            else
                std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
        if (! reaped)
        {
            ::kill (child, SIGKILL);
            while (::waitpid (child, nullptr, 0) < 0 && errno == EINTR) {}
        }
        child = -1;
    }
    if (! dir.empty())
    {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all (dir, ignored);
        dir.clear();
    }
}

std::string MockSignalingService::baseUrl() const
{
    // Always the loopback IP literal, unlike request(), which uses controlHost.
    return "https://127.0.0.1:" + std::to_string (listenPort);
}

std::string MockSignalingService::caFile() const
{
    return dir + "/ca.pem";
}

std::string MockSignalingService::untrustedCaFile() const
{
    return dir + "/untrusted-ca.pem";
}

std::string MockSignalingService::serverCertFile() const
{
    return dir + "/server.pem";
}

std::string MockSignalingService::serverLog() const
{
    // The whole log as bytes, or an empty string when the file cannot be opened.
    std::ifstream in (dir + "/mock.log", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- requests ----------------------------------------------------------------------------

HttpReply MockSignalingService::request (const std::string& method, const std::string& pathAndQuery,
                                         const std::string& body, const std::vector<std::string>& headerLines,
                                         long timeoutMs) const
{
    const std::string port = std::to_string (listenPort);
    const std::string resolve = controlHost == "127.0.0.1" ? std::string() : controlHost + ":" + port + ":127.0.0.1";
    return performRequest ("https://" + controlHost + ":" + port + pathAndQuery, method, body, headerLines,
                           timeoutMs, caFile(), resolve);
}

// statusOut is written before the check, so callers see the status even when it throws. A
// transport failure has status -1, which no caller lists, so its curl error ends up in the
// exception. An accepted status still needs a JSON body, or parsing throws.
Json MockSignalingService::control (const std::string& method, const std::string& pathAndQuery, const Json* body,
                                    std::initializer_list<long> okStatuses, long timeoutMs, long* statusOut) const
{
    const auto reply = request (method, "/__mock" + pathAndQuery, body != nullptr ? body->dump() : std::string(),
                                { "Content-Type: application/json" }, timeoutMs);
    if (statusOut != nullptr)
        *statusOut = reply.status;
    if (std::find (okStatuses.begin(), okStatuses.end(), reply.status) == okStatuses.end())
        throw std::runtime_error ("MockSignalingService: " + method + " /__mock" + pathAndQuery + " gave "
                                  + std::to_string (reply.status) + " " + reply.body + reply.error);
    auto parsed = Json::parse (reply.body);
    if (! parsed)
        throw std::runtime_error ("MockSignalingService: unreadable control reply: " + reply.body);
    return *parsed;
}

void MockSignalingService::reset() const
{
    // Asks the mock to reset through the control route.
    control ("POST", "/reset", nullptr);
}

// Sends every ScriptedReply field, defaults included, as one rule object.
void MockSignalingService::script (const ScriptedReply& reply) const
{
    Json headers = Json::object();
    for (const auto& [name, value] : reply.headers)
        headers.set (name, value);
    Json rule = Json::object();
    rule.set ("method", reply.method)
        .set ("path", reply.path)
        .set ("status", reply.status)
        .set ("body", reply.body)
        .set ("delayMs", reply.delayMs)
        .set ("drop", reply.drop)
        .set ("times", reply.times)
        .set ("contentType", reply.contentType)
        .set ("headers", std::move (headers));
    control ("POST", "/rules", &rule);
}

void MockSignalingService::clearScripts() const
{
    control ("DELETE", "/rules", nullptr);
}

// waitMs asks the mock to hold the reply for new entries. curl gets 30 seconds more than that, so
// the long poll ends on the server first. Target and body arrive base64-encoded, so raw bytes
// survive JSON.
std::vector<RecordedRequest> MockSignalingService::fetchLog (uint64_t since, long waitMs) const
{
    const auto entries = control ("GET", "/requests?since=" + std::to_string (since) + "&waitMs=" + std::to_string (waitMs),
                                  nullptr, { 200 }, waitMs + 30000);
    std::vector<RecordedRequest> out;
    for (const auto& e : entries.elements())
    {
        RecordedRequest r;
        r.seq = static_cast<uint64_t> (e["seq"].asInt());
        r.time = Clock::time_point (std::chrono::duration_cast<Clock::duration> (std::chrono::nanoseconds (e["tNs"].asInt())));
        r.method = e["method"].asString();
        r.target = base64Decode (e["targetB64"].asString());
        r.body = base64Decode (e["bodyB64"].asString());
        for (const auto& h : e["headers"].elements())
        {
            const std::string name = h[0].asString();
            const std::string value = h[1].asString();
            // headerList keeps the original order and case. The map joins repeats: "X-A: 1" then
            // "x-a: 2" gives headers["x-a"] = "1, 2".
            r.headerList.emplace_back (name, value);
            auto& slot = r.headers[toLower (name)];
            slot = slot.empty() ? value : slot + ", " + value;
        }
        out.push_back (std::move (r));
    }
    return out;
}

std::vector<RecordedRequest> MockSignalingService::requests() const
{
    // The whole log, with no waiting.
    return fetchLog (0, 0);
}

// Compares the raw path before '?', still percent-encoded, exactly as received.
std::vector<RecordedRequest> MockSignalingService::requestsTo (const std::string& method, const std::string& rawPath) const
{
    auto all = requests();
    all.erase (std::remove_if (all.begin(), all.end(),
                               [&] (const RecordedRequest& r) { return r.method != method || r.path() != rawPath; }),
               all.end());
    return all;
}

void MockSignalingService::clearRequests() const
{
    control ("DELETE", "/requests", nullptr);
}

// The predicate sees the whole accumulated log each time and runs at least once, even with a zero
// timeout. On timeout `out` still receives the log gathered so far.
bool MockSignalingService::waitForRequests (const LogPredicate& predicate, std::chrono::milliseconds timeout,
                                            std::vector<RecordedRequest>* out) const
{
    const auto deadline = Clock::now() + timeout;
    auto log = fetchLog (0, 0);
    for (;;)
    {
        if (predicate (log))
        {
            if (out != nullptr)
                *out = std::move (log);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
        if (left <= 0)
        {
            if (out != nullptr)
                *out = std::move (log);
            return false;
        }
        // Only entries after the last seen sequence number are fetched. Each poll waits at most
        // one second, so a 2500 ms timeout polls about 1000, 1000 and 500 ms.
        const uint64_t since = log.empty() ? 0 : log.back().seq;
        auto fresh = fetchLog (since, std::min<long> (static_cast<long> (left), 1000));
        for (auto& r : fresh)
            log.push_back (std::move (r));
    }
}

// Returns the earliest matching entry in log order.
std::optional<RecordedRequest> MockSignalingService::waitForRequest (const std::function<bool (const RecordedRequest&)>& match,
                                                                     std::chrono::milliseconds timeout) const
{
    std::vector<RecordedRequest> log;
    const bool found = waitForRequests (
        [&] (const std::vector<RecordedRequest>& all) { return std::any_of (all.begin(), all.end(), match); },
        timeout, &log);
    if (! found)
        return std::nullopt;
    return *std::find_if (log.begin(), log.end(), match);
}

std::optional<RecordedRequest> MockSignalingService::waitForRequest (const std::string& method, const std::string& rawPath,
                                                                     std::chrono::milliseconds timeout) const
{
    // Matches method and raw path exactly; the query string is ignored.
    return waitForRequest ([&] (const RecordedRequest& r) { return r.method == method && r.path() == rawPath; }, timeout);
}

// ---- sessions and listeners --------------------------------------------------------------

std::optional<SessionState> MockSignalingService::session (const std::string& sessionId) const
{
    // 404 means no such session and gives an empty result; any status other than 200 or 404 throws
    // inside control().
    long status = 0;
    const auto j = control ("GET", "/session/" + enc (sessionId), nullptr, { 200, 404 }, 30000, &status);
    if (status == 404)
        return std::nullopt;
    SessionState s;
    s.id = j["id"].asString();
    s.token = j["token"].asString();
    s.paused = j["paused"].asBool();
    s.bufferMs = j["bufferMs"];
    s.pluginVersion = j["pluginVersion"];
    s.daw = j["daw"];
    s.updateCount = static_cast<int> (j["updateCount"].asInt());
    for (const auto& l : j["listeners"].elements())
    {
        ListenerState ls;
        ls.id = l["id"].asString();
        ls.hasOffer = l["hasOffer"].asBool();
        ls.hasAnswer = l["hasAnswer"].asBool();
        // Unlike the other flags, this one is read with true passed to asBool.
        ls.listening = l["listening"].asBool (true);
        // The offer is filled only when the reply carries an offer object.
        if (l["offer"].isObject())
            ls.offer = offerFromJson (l["offer"]);
        ls.answer = l["answer"]["answer"].asString();
        ls.answerCandidates = l["answer"]["candidates"];
        s.listeners.push_back (std::move (ls));
    }
    // raw keeps the full reply for fields not mapped above.
    s.raw = j;
    return s;
}

std::vector<std::string> MockSignalingService::sessionIds() const
{
    // Fetches the ids listed under "sessions" in the mock's reply.
    return control ("GET", "/sessions", nullptr)["sessions"].asStringArray();
}

void MockSignalingService::setSession (const std::string& sessionId, const std::string& token, bool paused) const
{
    Json body = Json::object();
    body.set ("token", token).set ("paused", paused);
    // Sends the token and paused flag to the mock for this session.
    control ("POST", "/session/" + enc (sessionId), &body);
}

void MockSignalingService::removeSession (const std::string& sessionId) const
{
    control ("DELETE", "/session/" + enc (sessionId), nullptr);
}

std::string MockSignalingService::addListener (const std::string& sessionId, const std::string& listenerId,
                                               bool listening) const
{
    Json body = Json::object();
    body.set ("listenerId", listenerId).set ("listening", listening);
    // Returns the listener id that the mock reports, not the one passed in.
    return control ("POST", "/session/" + enc (sessionId) + "/join", &body)["listenerId"].asString();
}

std::optional<ListenerOffer> MockSignalingService::readOffer (const std::string& sessionId, const std::string& listenerId,
                                                             int waitMs) const
{
    long status = 0;
    // A negative waitMs is clamped to 0, so -5 sends "waitMs=0" with a 30000 ms timeout. A 404
    // gives an empty result.
    const auto j = control ("GET", "/session/" + enc (sessionId) + "/listener/" + enc (listenerId)
                                       + "/offer?waitMs=" + std::to_string (std::max (waitMs, 0)),
                            nullptr, { 200, 404 }, std::max (waitMs, 0) + 30000L, &status);
    if (status != 200)
        return std::nullopt;
    return offerFromJson (j);
}

void MockSignalingService::postAnswer (const std::string& sessionId, const std::string& listenerId,
                                       const std::string& answer, const std::vector<std::string>& candidates) const
{
    // Turns the candidate strings into a JSON array and forwards to the Json overload.
    postAnswer (sessionId, listenerId, answer, Json::stringArray (candidates));
}

void MockSignalingService::postAnswer (const std::string& sessionId, const std::string& listenerId,
                                       const std::string& answer, const Json& candidates) const
{
    Json body = Json::object();
    body.set ("answer", answer).set ("candidates", candidates);
    // Posts the answer and candidates for this listener.
    control ("POST", "/session/" + enc (sessionId) + "/listener/" + enc (listenerId) + "/answer", &body);
}

void MockSignalingService::setListening (const std::string& sessionId, const std::string& listenerId, bool listening) const
{
    Json body = Json::object();
    body.set ("listening", listening);
    // Posts the new listening flag to the listener's state route.
    control ("POST", "/session/" + enc (sessionId) + "/listener/" + enc (listenerId) + "/state", &body);
}

void MockSignalingService::removeListener (const std::string& sessionId, const std::string& listenerId) const
{
    // Deletes this listener through the control route.
    control ("DELETE", "/session/" + enc (sessionId) + "/listener/" + enc (listenerId), nullptr);
}

void MockSignalingService::setTurnCredentials (const std::string& body) const
{
    // Goes around control(), so the body reaches the mock as text, byte for byte, even when it is
    // not valid JSON. Only 200 is accepted, and the reply is not parsed.
    const auto reply = request ("PUT", "/__mock/turn-credentials", body, { "Content-Type: application/json" });
    if (reply.status != 200)
        throw std::runtime_error ("MockSignalingService: PUT /__mock/turn-credentials gave "
                                  + std::to_string (reply.status) + " " + reply.body + reply.error);
}
} // namespace tvtest
