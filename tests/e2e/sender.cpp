// Native sender for the browser end-to-end tests.
//
// Sets up one listener connection with the rtc layer the way the plug-in's WebRTC
// manager does (ICE servers from service-style URLs, our own self-signed DTLS
// certificate as PEM text, a send-only Opus track with SSRC 1 and a packetizer +
// sender-report chain, an offer with its candidates gathered beside it, then the
// listener's answer and candidates), and then sends libopus-encoded 20 ms frames
// of a stereo tone (440 Hz left, 660 Hz right) in real time: tone, a pause in
// which only the RTP timestamp advances (as in standby), tone again.
//
// The offer and the answer travel either through the local mock signaling service,
// exactly the listener routes the plug-in uses (--service: POST the offer with its
// candidates, poll GET .../answer over HTTPS verified against --service-ca, by
// default the --ca-file that also verifies TURN/TLS servers), or, without --service,
// over stdin/stdout:
//   stdout: "sdp <line>"... "candidate <line>"... "offer-end"
//   stdin:  "sdp <line>"... "candidate <line>"... "answer-end"
// Progress always goes to stdout for the driver: "offer-sent", "state <name>",
// "phase tone1|pause|tone2|done", "sent packets=N failed=M". Diagnostics go to stderr.
//
//   e2e_sender [--ice URL]... [--user NAME --credential SECRET] [--ca-file PEM]
//              [--service BASE_URL --session SID --listener LID [--service-ca PEM]]
//              [--tone-ms N] [--pause-ms N] [--tone2-ms N]

#include "MockJson.h"

#include <rtc/rtc.hpp>

#include <curl/curl.h>
#include <opus.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kAudioSsrc = 1;
constexpr int kOpusPayloadType = 111;
const std::string kAudioCname = "TorvelVey";
const std::string kAudioMsid = "stream1";
const std::string kOpusFmtp =
    "stereo=1;sprop-stereo=1;minptime=20;maxaveragebitrate=96000;useinbandfec=1;cbr=0;maxplaybackrate=48000";
constexpr int kFrameSamples = 960;  // 20 ms at 48000 Hz
constexpr int kChannels = 2;

// Command-line settings; tone2Ms of -1 means "same as toneMs", and an empty serviceCaFile means
// "use caFile". Both are resolved in parseOptions after every flag is read.
struct Options {
    std::vector<std::string> iceUrls;
    std::string user;
    std::string credential;
    std::string caFile;
    std::string serviceCaFile;
    std::string service;
    std::string session;
    std::string listener;
    int toneMs = 3000;
    int pauseMs = 1000;
    int tone2Ms = -1;
};

// Exits with status 2, so a bad command line can be told apart from a failed run, which returns 1.
// Because it never returns, callers such as parseMs need no return after it.
[[noreturn]] void usage(const std::string& why) {
    std::cerr << "e2e_sender: " << why << "\n"
              << "usage: e2e_sender [--ice URL]... [--user NAME --credential SECRET] [--ca-file PEM]\n"
              << "                  [--service BASE_URL --session SID --listener LID [--service-ca PEM]]\n"
              << "                  [--tone-ms N] [--pause-ms N] [--tone2-ms N]\n";
    std::exit(2);
}

// Accepts only text that stoi consumes entirely, with a value from 0 to 600000. "20ms" fails the
// used-length check, "-5" fails the range check, and "x" throws from stoi; every case ends in
// usage.
int parseMs(const std::string& text) {
    try {
        size_t used = 0;
        int v = std::stoi(text, &used);
        if (used != text.size() || v < 0 || v > 600000)
            throw std::out_of_range(text);
        return v;
    } catch (const std::exception&) {
        usage("bad duration: " + text);
    }
}

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the following argv entry and advances i past it, so the loop does not read the
        // value as a flag; a flag given last with no value ends in usage.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(a + " needs a value");
            return argv[++i];
        };
        if (a == "--ice")
            o.iceUrls.push_back(value());
        else if (a == "--user")
            o.user = value();
        else if (a == "--credential")
            o.credential = value();
        else if (a == "--ca-file")
            o.caFile = value();
        else if (a == "--service")
            o.service = value();
        else if (a == "--service-ca")
            o.serviceCaFile = value();
        else if (a == "--session")
            o.session = value();
        else if (a == "--listener")
            o.listener = value();
        else if (a == "--tone-ms")
            o.toneMs = parseMs(value());
        else if (a == "--pause-ms")
            o.pauseMs = parseMs(value());
        else if (a == "--tone2-ms")
            o.tone2Ms = parseMs(value());
        else
            usage("unknown argument " + a);
    }
    // Defaults are settled after the loop, so flag order does not matter: "--tone-ms 500" alone
    // gives both tone phases 500 ms.
    if (o.tone2Ms < 0)
        o.tone2Ms = o.toneMs;
    if (o.serviceCaFile.empty())
        o.serviceCaFile = o.caFile;
    // Session and listener are only needed to build service URLs; without --service they are
    // ignored.
    if (!o.service.empty() && (o.session.empty() || o.listener.empty()))
        usage("--service needs --session and --listener");
    return o;
}

// One protocol line to the driver; stdout is written from the main thread only.
void emit(const std::string& key, const std::string& value = {}) {
    // A key with an empty value prints alone, as in "offer-sent"; flushing each line lets a driver
    // reading a pipe see it at once.
    std::cout << key;
    if (!value.empty())
        std::cout << ' ' << value;
    std::cout << '\n' << std::flush;
}

// Service-style ICE URLs to servers, by the same rules the plug-in applies to the
// TURN list it fetches: case-sensitive scheme, "?transport=tcp" picks TCP relay,
// "turns:" is TLS whatever the query says, host and port split at the last ':'.
std::vector<rtc::IceServer> translateIceServers(const Options& o) {
    std::vector<rtc::IceServer> servers;
    for (const std::string& url : o.iceUrls) {
        enum class Kind { Stun, Turn, Turns } kind;
        size_t prefix = 0;
        // Prefixes are matched case-sensitively, so "STUN:h:3478" is rejected as unsupported.
        if (url.compare(0, 5, "stun:") == 0) {
            kind = Kind::Stun;
            prefix = 5;
        } else if (url.compare(0, 6, "turns:") == 0) {
            kind = Kind::Turns;
            prefix = 6;
        } else if (url.compare(0, 5, "turn:") == 0) {
            kind = Kind::Turn;
            prefix = 5;
        } else {
            usage("unsupported ICE URL " + url);
        }
        std::string address = url.substr(prefix);
        bool tcp = false;
        // Any "transport=tcp" after the '?' selects TCP, and the query is cut off before host and
        // port are split. For "turn:h:3478?transport=tcp", address becomes "h:3478" and tcp is
        // true.
        if (const size_t q = address.find('?'); q != std::string::npos) {
            tcp = address.find("transport=tcp", q) != std::string::npos;
            address.resize(q);
        }
        // Splitting at the last colon keeps colons inside the host: "[::1]:3478" gives host
        // "[::1]" and port 3478.
        const size_t colon = address.rfind(':');
        if (address.empty() || colon == std::string::npos)
            usage("ICE URL without host:port: " + url);
        const std::string host = address.substr(0, colon);
        // A non-numeric port makes stoi throw, which is not caught here and ends in main's handler
        // with status 1.
        const int port = std::stoi(address.substr(colon + 1));
        // STUN entries pass the whole original URL to the library's string constructor; user and
        // credential apply only to TURN entries.
        if (kind == Kind::Stun) {
            servers.emplace_back(url);
        } else {
            const auto relay = kind == Kind::Turns ? rtc::IceServer::RelayType::TurnTls
                               : tcp               ? rtc::IceServer::RelayType::TurnTcp
                                                   : rtc::IceServer::RelayType::TurnUdp;
            servers.emplace_back(host, static_cast<uint16_t>(port), o.user, o.credential, relay);
        }
    }
    return servers;
}

// Self-signed RSA certificate in PEM text, as the plug-in makes its DTLS identity:
// RSA 2048, serial 1, CN "TorvelVey", valid 365 days, SHA-256 signature.
std::pair<std::string, std::string> makeCertificate() {
    // The data pointer belongs to the memory BIO, so the text has to be copied out before
    // BIO_free.
    auto bioText = [](BIO* bio) {
        char* data = nullptr;
        const long len = BIO_get_mem_data(bio, &data);
        return std::string(data, static_cast<size_t>(len));
    };
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    X509* cert = X509_new();
    if (!key || !cert)
        throw std::runtime_error("certificate: key generation failed");
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from now until now + 31536000 s, which is 365 × 86400.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 31536000L);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("TorvelVey"), -1, -1,
                               0);
    // Issuer equals subject, and the certificate is signed with its own key, which makes it
    // self-signed.
    X509_set_issuer_name(cert, name);
    if (X509_sign(cert, key, EVP_sha256()) <= 0)
        throw std::runtime_error("certificate: signing failed");

    BIO* certBio = BIO_new(BIO_s_mem());
    BIO* keyBio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(certBio, cert);
    PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::pair<std::string, std::string> pem{bioText(certBio), bioText(keyBio)};
    BIO_free(certBio);
    BIO_free(keyBio);
    X509_free(cert);
    EVP_PKEY_free(key);
    // Neither PEM write result is checked, so an empty string is how a failed write shows up.
    if (pem.first.empty() || pem.second.empty())
        throw std::runtime_error("certificate: PEM output failed");
    return pem;
}

// Names used in "state <name>" lines and in stderr diagnostics; "Unknown" covers any value outside
// the listed states.
const char* stateName(rtc::PeerConnection::State s) {
    switch (s) {
        case rtc::PeerConnection::State::New: return "New";
        case rtc::PeerConnection::State::Connecting: return "Connecting";
        case rtc::PeerConnection::State::Connected: return "Connected";
        case rtc::PeerConnection::State::Disconnected: return "Disconnected";
        case rtc::PeerConnection::State::Failed: return "Failed";
        case rtc::PeerConnection::State::Closed: return "Closed";
    }
    return "Unknown";
}

// What the library's callback threads hand to the main thread.
struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::string offerSdp;
    std::vector<std::string> candidates;
    bool gatheringComplete = false;
    std::vector<rtc::PeerConnection::State> states;  // not yet reported
    rtc::PeerConnection::State state = rtc::PeerConnection::State::New;
};

// mid defaults to "audio", the mid given to the send-only audio section in run.
struct RemoteCandidate {
    std::string line;
    std::string mid;
};

// complete is set only once the whole answer is in: at "answer-end" on stdin, or after a 200 reply
// from the service.
struct Answer {
    std::string sdp;
    std::vector<RemoteCandidate> candidates;
    bool complete = false;
};

// Reads the answer from stdin on a thread of its own, so the main thread can give up
// after a bounded wait.
void readAnswer(std::shared_ptr<Answer> answer, std::shared_ptr<Shared> shared) {
    // Builds the answer in a local and publishes it under the mutex only at the end, so the main
    // thread never sees half of it. At EOF without "answer-end", complete stays false and the main
    // thread times out. The shared pointers keep both objects alive for this detached thread after
    // run returns.
    std::string line;
    Answer got;
    while (std::getline(std::cin, line)) {
        // Trailing CR is dropped so CRLF input works; each SDP line gets CRLF added back when
        // appended.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line == "answer-end") {
            got.complete = true;
            break;
        }
        // rfind at position 0 is a prefix test; substr(4) and substr(10) strip "sdp " and
        // "candidate ".
        if (line.rfind("sdp ", 0) == 0)
            got.sdp += line.substr(4) + "\r\n";
        else if (line.rfind("candidate ", 0) == 0)
            got.candidates.push_back({line.substr(10), "audio"});
    }
    std::lock_guard<std::mutex> lock(shared->mutex);
    *answer = std::move(got);
    shared->cv.notify_all();
}

// ---------------------------------------------------------------- mock signaling service

struct HttpResult {
    long status = -1;  // -1: the transfer failed
    std::string body;
    std::string error;
};

// libcurl write callback; returning size*count tells curl that every byte was taken, and any other
// value would abort the transfer.
size_t collectBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// One verified HTTPS request (peer and host checked against the test CA).
HttpResult httpRequest(const std::string& method, const std::string& url, const std::string& body,
                       const std::string& caFile, long timeoutMs) {
    // Uses a fresh easy handle per call. status stays -1 only when the transfer itself fails; an
    // HTTP 404 or 500 still sets status and leaves error empty. With an empty caFile, curl's
    // default CA store is used.
    HttpResult result;
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.error = "curl_easy_init failed";
        return result;
    }
    char errorText[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for timeouts, which matters because the rtc library runs
    // threads of its own.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    if (!caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    // Any method other than POST is sent as curl's default GET, and body is ignored.
    if (method == "POST") {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // POSTFIELDS does not copy the data, so body must stay alive until curl_easy_perform
        // returns, which holds because it is borrowed for the whole call.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    else
        result.error = errorText[0] ? errorText : curl_easy_strerror(rc);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

// Percent-encodes every byte except letters, digits and "-_~", so one path segment cannot add "/"
// or "?". For example, "s 1/x" becomes "s%201%2Fx". Multi-byte UTF-8 is escaped byte by byte.
std::string encodeSegment(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Trailing slashes are trimmed, so "BASE/" and "BASE" with session "s", listener "L" and tail
// "answer" both give "BASE/session/s/listener/L/answer".
std::string listenerUrl(const Options& o, const std::string& tail) {
    std::string base = o.service;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + "/session/" + encodeSegment(o.session) + "/listener/" + encodeSegment(o.listener) + "/" + tail;
}

// Only a 200 reply counts as success; the request has a 5 s limit, and the failure reason goes to
// stderr.
bool uploadOffer(const Options& o, const std::string& sdp, const std::vector<std::string>& candidates) {
    tvtest::Json body = tvtest::Json::object();
    body.set("offer", sdp);
    body.set("iceCandidates", tvtest::Json::stringArray(candidates));
    body.set("bufferMs", 0);
    const HttpResult r = httpRequest("POST", listenerUrl(o, "offer"), body.dump(), o.serviceCaFile, 5000);
    if (r.status != 200) {
        std::cerr << "e2e_sender: offer upload failed: status " << r.status << " " << r.error << "\n";
        return false;
    }
    return true;
}

// An answer candidate entry: a candidate line, or a browser's candidate object (as an
// object or as its JSON text), whose "candidate" and "sdpMid" are taken when present.
RemoteCandidate candidateFromEntry(const tvtest::Json& entry) {
    // The default line is the string itself, or the JSON text of a non-string, with mid "audio".
    // Object fields then override it. For example, the text {"candidate":"candidate:1
    // …","sdpMid":"0"} gives that candidate line and mid "0". Text that does not parse as an
    // object is kept as the line.
    RemoteCandidate c{entry.isString() ? entry.asString() : entry.dump(), "audio"};
    std::optional<tvtest::Json> object;
    if (entry.isObject())
        object = entry;
    else if (entry.isString() && !entry.asString().empty() && entry.asString()[0] == '{')
        object = tvtest::Json::parse(entry.asString());
    if (object && object->isObject()) {
        if (!(*object)["candidate"].asString().empty())
            c.line = (*object)["candidate"].asString();
        if (!(*object)["sdpMid"].asString().empty())
            c.mid = (*object)["sdpMid"].asString();
    }
    return c;
}

// Polls the listener's answer like the plug-in's listener poll: bounded in time.
std::optional<Answer> pollAnswer(const Options& o, std::chrono::seconds limit) {
    // Sends a GET every 250 ms, each with a 2 s limit, until the deadline. A 404 means "not yet"
    // and is retried quietly, while other statuses are logged and retried. A 200 with an unusable
    // body ends polling at once. Because the deadline is checked only before each request, the
    // last one can run up to about 2 s past it.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        const HttpResult r = httpRequest("GET", listenerUrl(o, "answer"), {}, o.serviceCaFile, 2000);
        if (r.status == 200) {
            const auto json = tvtest::Json::parse(r.body);
            if (!json || !(*json)["answer"].isString()) {
                std::cerr << "e2e_sender: answer reply is not usable JSON\n";
                return std::nullopt;
            }
            Answer a;
            a.sdp = (*json)["answer"].asString();
            for (const auto& entry : (*json)["candidates"].elements()) {
                RemoteCandidate c = candidateFromEntry(entry);
                // Entries that produce an empty candidate line are dropped rather than passed to
                // addRemoteCandidate.
                if (!c.line.empty())
                    a.candidates.push_back(std::move(c));
            }
            a.complete = true;
            return a;
        }
        if (r.status != 404)
            std::cerr << "e2e_sender: answer poll: status " << r.status << " " << r.error << "\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    std::cerr << "e2e_sender: no answer within " << limit.count() << " s\n";
    return std::nullopt;
}

// Owns one Opus encoder, so copying is deleted to prevent a double destroy. Both phases persist
// across next() calls, and run calls next() during the pause as well, so the tone never jumps at a
// frame boundary.
class ToneEncoder {
public:
    ToneEncoder() {
        int err = 0;
        // 48000 Hz must match the packetizer clock and kFrameSamples; stereo matches the
        // "stereo=1" fmtp.
        enc = opus_encoder_create(48000, kChannels, OPUS_APPLICATION_AUDIO, &err);
        if (err != OPUS_OK || !enc)
            throw std::runtime_error(std::string("opus_encoder_create: ") + opus_strerror(err));
        opus_encoder_ctl(enc, OPUS_SET_BITRATE(96000));
        opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
        opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    }
    ~ToneEncoder() { opus_encoder_destroy(enc); }
    ToneEncoder(const ToneEncoder&) = delete;
    ToneEncoder& operator=(const ToneEncoder&) = delete;

    // Next 20 ms of 440 Hz (left) / 660 Hz (right) at -10 dBFS, encoded.
    std::vector<std::byte> next() {
        // Interleaved stereo: even indices are left, odd indices are right.
        float pcm[kFrameSamples * kChannels];
        constexpr double twoPi = 6.283185307179586;
        for (int i = 0; i < kFrameSamples; ++i) {
            // An amplitude of 0.3 is 20·log10(0.3) ≈ -10.5 dBFS.
            pcm[i * 2] = static_cast<float>(0.3 * std::sin(phaseL));
            pcm[i * 2 + 1] = static_cast<float>(0.3 * std::sin(phaseR));
            // The 440 Hz step is 2π·440/48000 ≈ 0.0576 rad, so one 960-sample frame covers 8.8
            // cycles and does not end at phase zero; that is why phase is carried over. fmod keeps
            // it below 2π so precision does not drift.
            phaseL = std::fmod(phaseL + twoPi * 440.0 / 48000.0, twoPi);
            phaseR = std::fmod(phaseR + twoPi * 660.0 / 48000.0, twoPi);
        }
        // Output capacity is 4000 bytes; opus_encode_float returns the number of bytes written,
        // and the vector is shrunk to that size.
        std::vector<std::byte> out(4000);
        const int n = opus_encode_float(enc, pcm, kFrameSamples, reinterpret_cast<unsigned char*>(out.data()),
                                        static_cast<opus_int32>(out.size()));
        if (n < 0)
            throw std::runtime_error(std::string("opus_encode_float: ") + opus_strerror(n));
        out.resize(static_cast<size_t>(n));
        return out;
    }

private:
    OpusEncoder* enc = nullptr;
    double phaseL = 0.0;
    double phaseR = 0.0;
};

// Swaps the queue out under the lock and prints outside it, so stdout writes never hold the mutex
// that callback threads need.
void reportStates(Shared& shared) {
    std::vector<rtc::PeerConnection::State> pending;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        pending.swap(shared.states);
    }
    for (auto s : pending)
        emit("state", stateName(s));
}

int run(const Options& opt) {
    // The threshold is Warning and output goes to stderr, which keeps stdout for protocol lines
    // only.
    rtc::InitLogger(rtc::LogLevel::Warning, [](rtc::LogLevel level, std::string message) {
        const char* tag = (level == rtc::LogLevel::Fatal || level == rtc::LogLevel::Error) ? "[rtc ERROR] "
                          : level == rtc::LogLevel::Warning                                 ? "[rtc WARN] "
                                                                                            : "[rtc] ";
        std::cerr << tag << message << '\n';
    });
    if (!opt.caFile.empty())
        rtc::SetTlsCaFile(opt.caFile);

    // The PEM text itself, not a file path, goes into certificatePemFile and keyPemFile.
    const auto [certPem, keyPem] = makeCertificate();
    rtc::Configuration config;
    config.iceServers = translateIceServers(opt);
    config.certificatePemFile = certPem;
    config.keyPemFile = keyPem;
    std::cerr << "e2e_sender: " << config.iceServers.size() << " ICE servers\n";

    auto pc = std::make_shared<rtc::PeerConnection>(config);
    auto shared = std::make_shared<Shared>();

    rtc::Description::Audio media("audio", rtc::Description::Direction::SendOnly);
    media.addOpusCodec(kOpusPayloadType, kOpusFmtp);
    // SSRC, CNAME and payload type in the SDP match those in rtpConfig, so the listener can tie
    // the RTP stream to this track.
    media.addSSRC(kAudioSsrc, kAudioCname, kAudioMsid, std::string("audio1"));
    auto track = pc->addTrack(media);

    std::random_device rd("/dev/urandom");
    std::mt19937 rng(rd());
    // The start timestamp is drawn from the full 32-bit range; timestamp and startTimestamp share
    // it so the sender reports begin from the same point as the packets.
    const uint32_t initialTimestamp = std::uniform_int_distribution<uint32_t>(0, 4294967295u)(rng);
    auto rtpConfig = std::make_shared<rtc::RtpPacketizationConfig>(kAudioSsrc, kAudioCname,
                                                                   static_cast<uint8_t>(kOpusPayloadType), 48000);
    rtpConfig->timestamp = initialTimestamp;
    rtpConfig->startTimestamp = initialTimestamp;
    // track->send hands a raw Opus frame to the packetizer, which builds the RTP packet; the
    // reporter next in the chain produces sender reports from the same rtpConfig.
    auto packetizer = std::make_shared<rtc::AudioRtpPacketizer<48000>>(rtpConfig);
    auto reporter = std::make_shared<rtc::RtcpSrReporter>(rtpConfig);
    packetizer->addToChain(reporter);
    track->setMediaHandler(packetizer);

    pc->onLocalDescription([shared](rtc::Description description) {
        std::string sdp = std::string(description);
        // Every "opus/48000/1" in the local SDP is rewritten to "opus/48000/2". The search resumes
        // 12 characters on, past the replaced text, and the rewritten offer then advertises two
        // channels.
        for (size_t at = sdp.find("opus/48000/1"); at != std::string::npos; at = sdp.find("opus/48000/1", at + 12))
            sdp.replace(at, 12, "opus/48000/2");
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->offerSdp = std::move(sdp);
        shared->cv.notify_all();
    });
    // Candidates that arrive after the copy is taken for the offer are collected but never sent.
    pc->onLocalCandidate([shared](rtc::Candidate candidate) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->candidates.push_back(candidate.candidate());
    });
    pc->onStateChange([shared](rtc::PeerConnection::State state) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->state = state;
        shared->states.push_back(state);
        shared->cv.notify_all();
    });
    pc->onGatheringStateChange([shared](rtc::PeerConnection::GatheringState state) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (state == rtc::PeerConnection::GatheringState::Complete)
            shared->gatheringComplete = true;
        shared->cv.notify_all();
    });

    pc->setLocalDescription(rtc::Description::Type::Offer);
    // Starts gathering explicitly if setLocalDescription left it unstarted.
    if (pc->gatheringState() == rtc::PeerConnection::GatheringState::New)
        pc->gatherLocalCandidates();

    // The offer goes out at gathering completion, or after 15 s with what was gathered
    // (the plug-in's upper bound as well).
    std::string offer;
    std::vector<std::string> candidates;
    {
        std::unique_lock<std::mutex> lock(shared->mutex);
        // The wait needs both gathering completion and an offer; after a timeout, whatever was
        // gathered is sent as long as an offer exists.
        const bool complete = shared->cv.wait_for(lock, std::chrono::seconds(15), [&] {
            return shared->gatheringComplete && !shared->offerSdp.empty();
        });
        if (!complete)
            std::cerr << "e2e_sender: gathering did not complete in 15 s\n";
        offer = shared->offerSdp;
        candidates = shared->candidates;
    }
    if (offer.empty()) {
        std::cerr << "e2e_sender: no local description\n";
        pc->close();
        return 1;
    }
    Answer got;
    if (!opt.service.empty()) {
        if (!uploadOffer(opt, offer, candidates)) {
            pc->close();
            return 1;
        }
        emit("offer-sent");
        auto answer = pollAnswer(opt, std::chrono::seconds(60));
        if (!answer) {
            pc->close();
            return 1;
        }
        got = std::move(*answer);
    } else {
        // Each SDP line is sent without its CR and empty lines are skipped; readAnswer on the far
        // side uses the same line format.
        std::istringstream lines(offer);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                emit("sdp", line);
        }
        for (const auto& c : candidates)
            emit("candidate", c);
        emit("offer-end");
        // "offer-sent" follows "offer-end" here, and it is emitted on both routes.
        emit("offer-sent");

        auto answer = std::make_shared<Answer>();
        // If the wait below times out, this thread stays blocked on stdin; the process exit ends
        // it.
        std::thread(readAnswer, answer, shared).detach();
        std::unique_lock<std::mutex> lock(shared->mutex);
        // readAnswer locks the same mutex, so answer->complete is read safely by the predicate.
        if (!shared->cv.wait_for(lock, std::chrono::seconds(60), [&] { return answer->complete; })) {
            lock.unlock();
            std::cerr << "e2e_sender: no answer within 60 s\n";
            pc->close();
            return 1;
        }
        got = *answer;
    }

    pc->setRemoteDescription(rtc::Description(got.sdp, rtc::Description::Type::Answer,
                                              rtc::Description::Role::ActPass));
    int added = 0;
    for (const auto& c : got.candidates) {
        // Candidates are added only after the remote description is set, and the count includes
        // every entry the answer carries.
        pc->addRemoteCandidate(rtc::Candidate(c.line, c.mid));
        ++added;
    }
    std::cerr << "e2e_sender: answer applied, " << added << " remote candidates\n";

    {
        std::unique_lock<std::mutex> lock(shared->mutex);
        // A timeout is not treated as failure here; the check below on pc->state() decides the
        // outcome.
        shared->cv.wait_for(lock, std::chrono::seconds(20), [&] {
            return shared->state == rtc::PeerConnection::State::Connected ||
                   shared->state == rtc::PeerConnection::State::Failed ||
                   shared->state == rtc::PeerConnection::State::Closed;
        });
    }
    reportStates(*shared);
    if (pc->state() != rtc::PeerConnection::State::Connected) {
        std::cerr << "e2e_sender: not connected (state " << stateName(pc->state()) << ")\n";
        pc->close();
        return 1;
    }

    // Real-time programme: tone, pause (timestamps advance, nothing is sent), tone.
    ToneEncoder encoder;
    int sent = 0;
    int failed = 0;
    // tick advances by exactly 20 ms per frame, so sleep overshoot does not add up; when the loop
    // falls behind, sleep_until returns at once.
    auto tick = std::chrono::steady_clock::now();
    struct Phase {
        const char* name;
        int ms;
        bool send;
    };
    const Phase programme[] = {{"tone1", opt.toneMs, true}, {"pause", opt.pauseMs, false}, {"tone2", opt.tone2Ms, true}};
    for (const Phase& phase : programme) {
        emit("phase", phase.name);
        // The remainder is dropped: 3000 ms gives 150 frames, and 1010 ms gives 50.
        const int frames = phase.ms / 20;
        for (int f = 0; f < frames; ++f) {
            const auto payload = encoder.next();
            if (phase.send) {
                if (track->send(payload.data(), payload.size()))
                    ++sent;
                else
                    ++failed;
            }
            // Advances after each frame whether or not it was sent. A 1000 ms pause adds 50 × 960
            // = 48000 to the timestamp, so the listener sees a one-second gap. The uint32 value
            // wraps around.
            rtpConfig->timestamp += kFrameSamples;
            tick += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(tick);
            reportStates(*shared);
        }
    }
    emit("phase", "done");
    emit("sent", "packets=" + std::to_string(sent) + " failed=" + std::to_string(failed));
    std::cerr << "e2e_sender: sent " << sent << " packets, " << failed << " refused, reporter counted "
              << reporter->packetCount() << "\n";

    // Let the last packets and a sender report reach the listener before closing.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    reportStates(*shared);
    // Success requires every send to have been accepted and the connection to still be Connected
    // after the final wait.
    const bool ok = failed == 0 && pc->state() == rtc::PeerConnection::State::Connected;
    pc->close();
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Options are parsed before curl_global_init, so a usage exit skips curl setup. Any exception
    // from run is reported and leaves status at 1.
    const Options opt = parseOptions(argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int status = 1;
    try {
        status = run(opt);
    } catch (const std::exception& e) {
        std::cerr << "e2e_sender: " << e.what() << "\n";
    }
    curl_global_cleanup();
    return status;
}
