/*
 * Parses SDP text into a session part and media sections, checks and normalises ICE candidate
 * lines and ICE server URLs, and builds the offer and answer texts. A Description keeps the
 * received text verbatim together with the Parsed tree from parseSdp, and its accessors read the
 * first media section through Parsed's helpers, or the session-level values when there is no
 * section. validateAnswer accepts only an answer whose first section is UDP/TLS/RTP/SAVPF audio,
 * and turns it into ICE credentials, DTLS fingerprints, the DTLS role and candidates. Candidate
 * and IceServer reject bad input in their constructors, so later code can rely on their fields.
 */
#include "sdp.hpp"

#include "log.hpp"

#include <openssl/rand.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace rtc {
namespace {

// Passes bytes as unsigned char, since std::tolower on a negative char is undefined behaviour.
std::string toLower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Case-insensitive only on the text side; prefix has to be lowercase already.
bool startsWithNoCase(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && toLower(s.substr(0, prefix.size())) == prefix;
}

// Strips whitespace at both ends; an all-space string becomes empty.
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Any run of whitespace separates tokens, so repeated spaces or tabs never give empty fields.
std::vector<std::string> splitWs(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string tok;
    while (in >> tok) out.push_back(tok);
    return out;
}

bool allDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Decimal without sign, at most `max`.
bool parseUnsigned(const std::string& s, uint64_t max, uint64_t& out) {
    // No sign, no empty text, and no more digits than any uint64 has.
    if (!allDigits(s) || s.size() > 20) return false;
    uint64_t v = 0;
    for (char c : s) {
        uint64_t d = uint64_t(c - '0');
        // Checks v * 10 + d <= max before computing it. With max 65535, "65535" passes (6553 <=
        // 65530 / 10), while "65536" stops at its last digit because 6553 > 65529 / 10 = 6552.
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// NUL, other C0 controls and DEL: never part of a line we accept from outside.
bool hasControlChar(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// Numeric address of the given family; the whole text must be the address (inet_pton
// stops at a NUL, so a longer text would otherwise pass as its prefix).
bool parsesAs(int family, const std::string& text) {
    // A text holding a NUL is rejected here, since strlen stops at the NUL and falls short of
    // size().
    if (std::strlen(text.c_str()) != text.size()) return false;
    // Sized for the larger of the two address forms, so either family fits.
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(family, text.c_str(), buf) == 1;
}

// True when the last label of `host` is a number (decimal or 0x hex): never a DNS name,
// and getaddrinfo would read it as some IPv4 address ("1.2.3" as 1.2.0.3). Such a host
// counts only when it is a whole dotted-quad address.
bool endsInNumber(const std::string& host) {
    // "1.2.3" leaves "3" and "host.0x1f" leaves "0x1f", both numbers; "example.com." leaves "com",
    // which is not.
    std::string last = host;
    if (!last.empty() && last.back() == '.') last.pop_back();  // a fully qualified name
    if (auto dot = last.rfind('.'); dot != std::string::npos) last = last.substr(dot + 1);
    if (allDigits(last)) return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
           std::all_of(last.begin() + 2, last.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// Letters, digits, '+' and '/', the set checked for ICE foundations, user fragments and passwords,
// and the one randomIceString draws from.
bool isIceChar(unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; }

bool isHostNameChar(unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_'; }

// nullptr for a value outside the four directions, so buildOffer writes no direction attribute for
// it.
const char* directionText(Description::Direction d) {
    switch (d) {
        case Description::Direction::SendOnly: return "sendonly";
        case Description::Direction::RecvOnly: return "recvonly";
        case Description::Direction::SendRecv: return "sendrecv";
        case Description::Direction::Inactive: return "inactive";
        default: return nullptr;
    }
}

// Digest size in bytes for each hash name accepted in fingerprints; 0 marks a name that is not
// supported.
size_t digestLength(const std::string& alg) {
    if (alg == "sha-1") return 20;
    if (alg == "sha-224") return 28;
    if (alg == "sha-256") return 32;
    if (alg == "sha-384") return 48;
    if (alg == "sha-512") return 64;
    return 0;
}

// Reads the text line by line; each kept line must be a lowercase letter, '=' and a value.
// Attributes before the first m= line go to the session fields of p, later ones to the current
// section. Unknown line types and attributes are skipped, and any malformed line throws
// invalid_argument.
std::shared_ptr<Description::Parsed> parseSdp(const std::string& text) {
    if (text.size() > impl::kMaxSdpSize) throw std::invalid_argument("SDP text too large");
    auto p = std::make_shared<Description::Parsed>();
    Description::Parsed::Section* cur = nullptr;
    bool sawVersion = false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Accepts CRLF as well as bare LF endings; a CR left anywhere else is caught as a control
        // character below.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (hasControlChar(line)) throw std::invalid_argument("control character in SDP line");
        if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0])))
            throw std::invalid_argument("malformed SDP line");
        const char key = line[0];
        const std::string value = line.substr(2);
        if (key == 'v') {
            sawVersion = true;
            continue;
        }
        if (key == 'm') {
            if (p->sections.size() >= impl::kMaxSections) throw std::invalid_argument("too many media sections in SDP");
            auto tok = splitWs(value);
            if (tok.size() < 3) throw std::invalid_argument("malformed m= line");
            Description::Parsed::Section s;
            s.type = tok[0];
            // A port given as "9/2" keeps only "9"; the count after the slash is dropped.
            std::string portText = tok[1].substr(0, tok[1].find('/'));
            uint64_t port = 0;
            if (!parseUnsigned(portText, 65535, port)) throw std::invalid_argument("malformed port in m= line");
            s.port = uint16_t(port);
            s.proto = tok[2];
            s.formats.assign(tok.begin() + 3, tok.end());
            p->sections.push_back(std::move(s));
            // Reset after every push_back, because push_back may move the sections and leave an
            // older pointer dangling.
            cur = &p->sections.back();
            continue;
        }
        if (key != 'a') continue;
        const size_t colon = value.find(':');
        const std::string name = value.substr(0, colon);
        // A flag attribute such as "a=rtcp-mux" has no colon and gets an empty argument.
        const std::string arg = colon == std::string::npos ? std::string() : value.substr(colon + 1);
        if (name == "ice-ufrag") {
            (cur ? cur->iceUfrag : p->iceUfrag) = trim(arg);
        } else if (name == "ice-pwd") {
            (cur ? cur->icePwd : p->icePwd) = trim(arg);
        } else if (name == "fingerprint") {
            auto& list = cur ? cur->fingerprints : p->fingerprints;
            // At most 16 fingerprint lines per level are kept; further ones are dropped without an
            // error.
            if (list.size() < 16) list.push_back(trim(arg));
        } else if (name == "setup") {
            (cur ? cur->setup : p->setup) = toLower(trim(arg));
        } else if (cur && name == "mid") {
            cur->mid = trim(arg);
        } else if (cur && name == "rtcp-mux") {
            cur->rtcpMux = true;
        } else if (cur && name == "sendonly") {
            cur->direction = Description::Direction::SendOnly;
        } else if (cur && name == "recvonly") {
            cur->direction = Description::Direction::RecvOnly;
        } else if (cur && name == "sendrecv") {
            cur->direction = Description::Direction::SendRecv;
        } else if (cur && name == "inactive") {
            cur->direction = Description::Direction::Inactive;
        } else if (cur && name == "candidate") {
            // Stores the whole value, "candidate:" included, up to kMaxRemoteCandidates per
            // section.
            if (cur->candidates.size() < impl::kMaxRemoteCandidates) cur->candidates.push_back(value);
        }
    }
    if (!sawVersion) throw std::invalid_argument("SDP text has no v= line");
    return p;
}

}  // namespace

// ---------------------------------------------------------------- Description

Description::Media::Media(std::string type, std::string mid, Direction direction)
    : mType(std::move(type)), mMid(std::move(mid)), mDirection(direction) {
    // A mid is 1 to 32 letters, digits, '-' or '_', so it can be written into a=mid and BUNDLE
    // lines as it is.
    if (mMid.empty() || mMid.size() > 32 ||
        !std::all_of(mMid.begin(), mMid.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; }))
        throw std::invalid_argument("invalid media id");
}

void Description::Media::addRtpMap(int payloadType, std::string codec, std::optional<std::string> fmtp) {
    if (payloadType < 0 || payloadType > 127) throw std::invalid_argument("invalid payload type");
    // A line break in codec or fmtp text would start a new line in the offer built from it.
    auto bad = [](const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; };
    if (bad(codec) || (fmtp && bad(*fmtp))) throw std::invalid_argument("line break in codec parameters");
    mRtpMaps.push_back({payloadType, std::move(codec), std::move(fmtp)});
}

void Description::Media::addSSRC(uint32_t ssrc, std::optional<std::string> cname, std::optional<std::string> msid,
                                 std::optional<std::string> trackId) {
    // Absent values are fine; present ones must be non-empty and free of whitespace, since
    // buildOffer writes them space-separated into a=ssrc and a=msid lines.
    auto bad = [](const std::optional<std::string>& s) {
        return s && (s->empty() || s->find_first_of(" \t\r\n") != std::string::npos);
    };
    if (bad(cname) || bad(msid) || bad(trackId)) throw std::invalid_argument("invalid SSRC attribute");
    mSsrcs.push_back({ssrc, std::move(cname), std::move(msid), std::move(trackId)});
}

Description::Audio::Audio(std::string mid, Direction direction) : Media("audio", std::move(mid), direction) {}

void Description::Audio::addOpusCodec(int payloadType, std::optional<std::string> fmtp) {
    addRtpMap(payloadType, "opus/48000/2", std::move(fmtp));
}

// parseSdp throws on bad text, so every Description holds a parsed tree; the text is kept
// unchanged for generateSdp.
Description::Description(const std::string& sdp, Type type, Role role)
    : mParsed(parseSdp(sdp)), mText(sdp), mType(type), mRole(role) {}

Description::Type Description::type() const { return mType; }

std::string Description::typeString() const {
    switch (mType) {
        case Type::Offer: return "offer";
        case Type::Answer: return "answer";
        default: return "unspec";
    }
}

// The DTLS role named by a=setup of the first section, or of the session part when there is none;
// an empty or unknown value leaves the role given at construction.
Description::Role Description::role() const {
    std::string setup = mParsed->setup;
    if (!mParsed->sections.empty()) setup = mParsed->setupOf(mParsed->sections.front());
    if (setup == "active") return Role::Active;
    if (setup == "passive") return Role::Passive;
    if (setup == "actpass") return Role::ActPass;
    return mRole;
}

std::string Description::iceUfrag() const {
    return mParsed->sections.empty() ? mParsed->iceUfrag : mParsed->ufragOf(mParsed->sections.front());
}

// Returns the first fingerprint of a supported algorithm as the lowercase algorithm name and
// uppercase colon-separated hex, or that line unchanged if its value is malformed. With no
// supported line it returns the first line as written, and "" when there is none.
std::string Description::fingerprint() const {
    const auto& all = mParsed->sections.empty() ? mParsed->fingerprints : mParsed->fingerprintsOf(mParsed->sections.front());
    for (const auto& fp : all) {
        if (!impl::isSupportedFingerprint(fp)) continue;
        try {
            auto f = impl::parseFingerprint(fp);
            return f.algorithm + " " + impl::formatFingerprintHex(f.value);
        } catch (const std::invalid_argument&) {
            return fp;
        }
    }
    return all.empty() ? std::string() : all.front();
}

std::vector<std::string> Description::candidateLines() const {
    std::vector<std::string> out;
    // Candidates of all sections, section by section in text order.
    for (const auto& s : mParsed->sections) out.insert(out.end(), s.candidates.begin(), s.candidates.end());
    return out;
}

std::string Description::generateSdp() const { return mText; }

// ---------------------------------------------------------------- Candidate

Candidate::Candidate(std::string candidate, std::string mid) : mMid(std::move(mid)) {
    // The real limit applies to the normalised text below; this only bounds the work.
    if (candidate.size() > 4 * impl::kMaxCandidateLineLength) throw std::invalid_argument("candidate line too long");
    // Accepts "a=candidate:...", "candidate:..." (prefix in any case) or the bare fields.
    std::string line = trim(candidate);
    if (hasControlChar(line)) throw std::invalid_argument("control character in candidate line");
    if (startsWith(line, "a=")) line = line.substr(2);
    if (startsWithNoCase(line, "candidate:")) line = line.substr(10);
    auto tok = splitWs(line);
    // Needs foundation, component, transport, priority, address, port, "typ" and the type.
    if (tok.size() < 8) throw std::invalid_argument("malformed candidate line");

    mFoundation = tok[0];
    if (mFoundation.empty() || mFoundation.size() > 32 ||
        !std::all_of(mFoundation.begin(), mFoundation.end(), [](unsigned char c) { return isIceChar(c); }))
        throw std::invalid_argument("malformed candidate foundation");
    uint64_t v = 0;
    // Component from 1 to 256.
    if (!parseUnsigned(tok[1], 256, v) || v == 0) throw std::invalid_argument("malformed candidate component");
    mComponent = uint32_t(v);
    // Transport in any case, stored uppercase.
    mTransport = toLower(tok[2]);
    if (mTransport == "udp") mTransport = "UDP";
    else if (mTransport == "tcp") mTransport = "TCP";
    else throw std::invalid_argument("unknown candidate transport");
    // The priority must fit 32 bits.
    if (!parseUnsigned(tok[3], 0xFFFFFFFFull, v)) throw std::invalid_argument("malformed candidate priority");
    mPriority = uint32_t(v);
    mAddress = tok[4];
    if (mAddress.size() > 255) throw std::invalid_argument("malformed candidate address");
    // IPv4 first, then IPv6; any other text made only of host-name characters is kept as an
    // unresolved name, everything else is rejected.
    if (parsesAs(AF_INET, mAddress)) {
        mFamily = Family::Ipv4;
    } else if (parsesAs(AF_INET6, mAddress)) {
        mFamily = Family::Ipv6;
    } else if (std::all_of(mAddress.begin(), mAddress.end(), [](unsigned char c) { return isHostNameChar(c); })) {
        mFamily = Family::Unresolved;  // host name or mDNS name: kept, never looked up
    } else {
        throw std::invalid_argument("malformed candidate address");
    }
    if (!parseUnsigned(tok[5], 65535, v)) throw std::invalid_argument("malformed candidate port");
    mPort = uint16_t(v);
    if (tok[6] != "typ") throw std::invalid_argument("malformed candidate line (no typ)");
    mTypeText = tok[7];
    if (mTypeText == "host") mType = Type::Host;
    else if (mTypeText == "srflx") mType = Type::ServerReflexive;
    else if (mTypeText == "prflx") mType = Type::PeerReflexive;
    else if (mTypeText == "relay") mType = Type::Relayed;
    else throw std::invalid_argument("unknown candidate type");
    // Trailing fields such as raddr or generation are kept, joined by single spaces.
    for (size_t i = 8; i < tok.size(); ++i) {
        if (!mTail.empty()) mTail += ' ';
        mTail += tok[i];
    }
    // Limited as written back, so that Candidate(c.candidate()) takes our own output.
    if (this->candidate().size() > impl::kMaxCandidateLineLength) throw std::invalid_argument("candidate line too long");
}

std::string Candidate::candidate() const {
    std::string s = "candidate:" + mFoundation + " " + std::to_string(mComponent) + " " + mTransport + " " +
                    std::to_string(mPriority) + " " + mAddress + " " + std::to_string(mPort) + " typ " + mTypeText;
    if (!mTail.empty()) s += " " + mTail;
    return s;
}

// ---------------------------------------------------------------- IceServer

IceServer::IceServer(const std::string& url) {
    if (hasControlChar(url)) throw std::invalid_argument("control character in ICE server URL");
    std::string rest = url;
    std::string scheme;
    const size_t colon = rest.find(':');
    if (colon == std::string::npos) throw std::invalid_argument("ICE server URL without scheme");
    // The scheme is matched in any case: stun, turn, or turns, which is TURN over TLS.
    scheme = toLower(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
    bool tls = false;
    if (scheme == "stun") {
        type = Type::Stun;
    } else if (scheme == "turn") {
        type = Type::Turn;
    } else if (scheme == "turns") {
        type = Type::Turn;
        tls = true;
    } else {
        throw std::invalid_argument("unsupported ICE server URL scheme");
    }
    // The "//" after the scheme is optional.
    if (startsWith(rest, "//")) rest = rest.substr(2);
    std::string query;
    if (auto q = rest.find('?'); q != std::string::npos) {
        // The query is lowercased before the transport parameter is looked for.
        query = toLower(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    // Splits at the last '@', so an '@' can appear inside the user part; credentials are only
    // allowed for TURN.
    if (auto at = rest.rfind('@'); at != std::string::npos) {
        if (type != Type::Turn) throw std::invalid_argument("credentials in a STUN URL");
        std::string userinfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
        auto c = userinfo.find(':');
        // The user name runs to the first colon; the password is all after it and may hold colons.
        username = userinfo.substr(0, c);
        if (c != std::string::npos) password = userinfo.substr(c + 1);
    }
    std::string portText;
    bool hasPort = false;
    // A bracketed host must be a whole IPv6 address, optionally followed by ":port".
    if (startsWith(rest, "[")) {
        auto close = rest.find(']');
        if (close == std::string::npos) throw std::invalid_argument("malformed IPv6 host in ICE server URL");
        hostname = rest.substr(1, close - 1);
        std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') throw std::invalid_argument("malformed ICE server URL");
            portText = after.substr(1);
            hasPort = true;
        }
        if (!parsesAs(AF_INET6, hostname)) throw std::invalid_argument("malformed IPv6 host in ICE server URL");
    } else {
        auto c = rest.find(':');
        if (c != std::string::npos) {
            // A second colon without brackets would be a bare IPv6 address or a stray colon; both
            // are refused.
            if (rest.find(':', c + 1) != std::string::npos) throw std::invalid_argument("malformed ICE server URL");
            portText = rest.substr(c + 1);
            rest = rest.substr(0, c);
            hasPort = true;
        }
        hostname = rest;
        // 1 to 253 host-name characters.
        if (hostname.empty() || hostname.size() > 253 ||
            !std::all_of(hostname.begin(), hostname.end(), [](unsigned char ch) { return isHostNameChar(ch); }))
            throw std::invalid_argument("malformed host in ICE server URL");
        if (endsInNumber(hostname) && !parsesAs(AF_INET, hostname))
            throw std::invalid_argument("malformed IPv4 host in ICE server URL");
    }
    if (hostname.empty()) throw std::invalid_argument("ICE server URL without host");
    // Default ports are 3478, or 5349 over TLS; an explicit port must be 1 to 65535.
    uint64_t p = tls ? 5349 : 3478;
    if (hasPort) {
        if (!parseUnsigned(portText, 65535, p) || p == 0) throw std::invalid_argument("malformed port in ICE server URL");
    }
    port = uint16_t(p);
    if (type == Type::Turn) {
        // "transport=udp" or "transport=tcp", nothing that merely starts like them;
        // over TLS the transport is TCP whatever the query says.
        std::string transport;
        size_t begin = 0;
        // Walks the '&'-separated parameters; begin moves past the end of the text to stop the
        // loop, and an empty query skips it. Only "transport=" counts: "transport=tcp&x=1" selects
        // TCP, a second transport throws, and other parameters are ignored.
        while (begin <= query.size() && !query.empty()) {
            const size_t end = std::min(query.find('&', begin), query.size());
            const std::string param = query.substr(begin, end - begin);
            if (startsWith(param, "transport=")) {
                if (!transport.empty()) throw std::invalid_argument("transport given twice in ICE server URL");
                transport = param.substr(10);
                if (transport != "udp" && transport != "tcp")
                    throw std::invalid_argument("unsupported transport in ICE server URL");
            }
            begin = end + 1;
        }
        // Over TLS the relay is TLS even when the query names udp.
        if (tls) relayType = RelayType::TurnTls;
        else if (transport == "tcp") relayType = RelayType::TurnTcp;
        else relayType = RelayType::TurnUdp;
    }
}

// Apart from being non-empty and without control characters, the host is taken as given.
IceServer::IceServer(std::string hostname_, uint16_t port_) : hostname(std::move(hostname_)), port(port_), type(Type::Stun) {
    if (hostname.empty()) throw std::invalid_argument("ICE server without host");
    if (hasControlChar(hostname)) throw std::invalid_argument("control character in ICE server host");
}

IceServer::IceServer(std::string hostname_, uint16_t port_, std::string username_, std::string password_,
                     RelayType relayType_)
    : hostname(std::move(hostname_)),
      port(port_),
      type(Type::Turn),
      username(std::move(username_)),
      password(std::move(password_)),
      relayType(relayType_) {
    // The same two checks on the host, plus control characters in the credentials.
    if (hostname.empty()) throw std::invalid_argument("ICE server without host");
    if (hasControlChar(hostname) || hasControlChar(username) || hasControlChar(password))
        throw std::invalid_argument("control character in ICE server host or credentials");
}

// ---------------------------------------------------------------- internals

namespace impl {

// Expects exactly "algorithm XX:XX:...": for sha-256 that is 32 bytes, so 32 * 3 - 1 = 95
// characters with a colon after every byte but the last. Hex digits may be in either case.
Fingerprint parseFingerprint(const std::string& text) {
    auto tok = splitWs(text);
    if (tok.size() != 2) throw std::invalid_argument("malformed fingerprint");
    Fingerprint f;
    f.algorithm = toLower(tok[0]);
    const size_t len = digestLength(f.algorithm);
    if (len == 0) throw std::invalid_argument("unsupported fingerprint algorithm");
    const std::string& hex = tok[1];
    if (hex.size() != len * 3 - 1) throw std::invalid_argument("fingerprint has the wrong length");
    for (size_t i = 0; i < len; ++i) {
        auto nib = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = nib(hex[i * 3]), lo = nib(hex[i * 3 + 1]);
        if (hi < 0 || lo < 0 || (i + 1 < len && hex[i * 3 + 2] != ':')) throw std::invalid_argument("malformed fingerprint");
        f.value.push_back(uint8_t(hi * 16 + lo));
    }
    return f;
}

// Checks only the algorithm name; the value can still fail parseFingerprint.
bool isSupportedFingerprint(const std::string& text) {
    auto tok = splitWs(text);
    return !tok.empty() && digestLength(toLower(tok[0])) != 0;
}

// Uppercase hex with colons, the form parseFingerprint reads back.
std::string formatFingerprintHex(const std::vector<uint8_t>& digest) {
    static const char* hexd = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < digest.size(); ++i) {
        if (i) s += ':';
        s += hexd[digest[i] >> 4];
        s += hexd[digest[i] & 15];
    }
    return s;
}

// Session lines, a BUNDLE group listing every mid, then one section per media in order. Every
// section gets the same ICE credentials and fingerprint and a=setup:actpass, which leaves the DTLS
// role to the answerer. The format list follows the order of rtpMaps.
std::string buildOffer(const OfferParams& params) {
    std::string s;
    auto line = [&s](const std::string& l) { s += l + "\r\n"; };
    line("v=0");
    line("o=- " + std::to_string(params.sessionId) + " 1 IN IP4 127.0.0.1");
    line("s=-");
    line("t=0 0");
    std::string bundle = "a=group:BUNDLE";
    for (const auto& m : params.media) bundle += " " + m.mid();
    if (!params.media.empty()) line(bundle);
    for (const auto& m : params.media) {
        std::string mline = "m=" + m.type() + " 9 UDP/TLS/RTP/SAVPF";
        for (const auto& r : m.rtpMaps()) mline += " " + std::to_string(r.payloadType);
        line(mline);
        line("c=IN IP4 0.0.0.0");
        line("a=mid:" + m.mid());
        if (const char* d = directionText(m.direction())) line(std::string("a=") + d);
        line("a=ice-ufrag:" + params.iceUfrag);
        line("a=ice-pwd:" + params.icePwd);
        line("a=fingerprint:" + params.fingerprint);
        line("a=setup:actpass");
        line("a=rtcp-mux");
        for (const auto& r : m.rtpMaps()) {
            line("a=rtpmap:" + std::to_string(r.payloadType) + " " + r.codec);
            if (r.fmtp) line("a=fmtp:" + std::to_string(r.payloadType) + " " + *r.fmtp);
        }
        // Only the first SSRC is looked at; the loop ends after it, whether or not it has an msid.
        for (const auto& ss : m.ssrcs()) {
            if (ss.msid) line("a=msid:" + *ss.msid + (ss.trackId ? " " + *ss.trackId : std::string()));
            break;
        }
        for (const auto& ss : m.ssrcs()) {
            const std::string id = std::to_string(ss.ssrc);
            if (ss.cname) line("a=ssrc:" + id + " cname:" + *ss.cname);
            if (ss.msid) line("a=ssrc:" + id + " msid:" + *ss.msid + (ss.trackId ? " " + *ss.trackId : std::string()));
        }
    }
    return s;
}

// Only the first section decides the profile, credentials, fingerprints, role and mid; the others
// only add candidates.
RemoteAnswer validateAnswer(const Description& answer) {
    if (answer.type() == Description::Type::Offer)
        throw std::invalid_argument("remote offers are not supported, an answer is expected");
    const auto parsed = answer.parsed();
    if (!parsed || parsed->sections.empty()) throw std::invalid_argument("answer has no media section");
    const auto& s = parsed->sections.front();
    if (s.type != "audio") throw std::invalid_argument("answer's first media section is not audio");
    if (s.port == 0) throw std::invalid_argument("answer rejects the audio section (port 0)");
    if (s.proto != "UDP/TLS/RTP/SAVPF") throw std::invalid_argument("answer uses another media profile than UDP/TLS/RTP/SAVPF");
    RemoteAnswer r;
    r.iceUfrag = parsed->ufragOf(s);
    r.icePwd = parsed->pwdOf(s);
    // User fragment 4 to 256 and password 22 to 256 characters, all from isIceChar's set.
    if (r.iceUfrag.size() < 4 || r.iceUfrag.size() > 256 || r.icePwd.size() < 22 || r.icePwd.size() > 256 ||
        !std::all_of(r.iceUfrag.begin(), r.iceUfrag.end(), [](unsigned char c) { return isIceChar(c); }) ||
        !std::all_of(r.icePwd.begin(), r.icePwd.end(), [](unsigned char c) { return isIceChar(c); }))
        throw std::invalid_argument("answer has no valid ICE credentials");
    // Lines of algorithms we cannot check are left aside; the peer's certificate must
    // match one of the others.
    for (const auto& fp : parsed->fingerprintsOf(s))
        if (isSupportedFingerprint(fp)) r.fingerprints.push_back(parseFingerprint(fp));
    if (r.fingerprints.empty()) throw std::invalid_argument("answer has no DTLS fingerprint of a supported algorithm");
    // An answer without a=setup is "active" (RFC 4145), so we serve the handshake. An
    // answer must choose: actpass (or anything else) would leave the role to us.
    const std::string setup = parsed->setupOf(s);
    // A remote DTLS client means this side runs the handshake as server.
    if (setup == "active" || setup.empty()) r.weAreDtlsClient = false;
    else if (setup == "passive") r.weAreDtlsClient = true;
    else throw std::invalid_argument("answer's a=setup must be active or passive");
    r.mid = s.mid;
    // Candidates from all sections, in order, up to kMaxRemoteCandidates in total.
    for (const auto& sec : parsed->sections)
        for (const auto& c : sec.candidates)
            if (r.candidates.size() < kMaxRemoteCandidates) r.candidates.push_back(c);
    return r;
}

// One receive-only audio section offering only payload type 111 as Opus. The fingerprint and setup
// lines are left out when empty, and moreFingerprints follow the main fingerprint.
std::string buildAnswer(const AnswerParams& params) {
    std::string s;
    auto line = [&s](const std::string& l) { s += l + "\r\n"; };
    line("v=0");
    line("o=- " + std::to_string(params.sessionId) + " 2 IN IP4 127.0.0.1");
    line("s=-");
    line("t=0 0");
    line("a=group:BUNDLE " + params.mid);
    line("m=audio " + std::to_string(params.port) + " " + params.proto + " 111");
    line("c=IN IP4 0.0.0.0");
    line("a=ice-ufrag:" + params.iceUfrag);
    line("a=ice-pwd:" + params.icePwd);
    if (!params.fingerprint.empty()) line("a=fingerprint:" + params.fingerprint);
    for (const auto& fp : params.moreFingerprints) line("a=fingerprint:" + fp);
    if (!params.setup.empty()) line("a=setup:" + params.setup);
    line("a=mid:" + params.mid);
    line("a=recvonly");
    line("a=rtcp-mux");
    line("a=rtpmap:111 opus/48000/2");
    return s;
}

std::string randomIceString(size_t length) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<unsigned char> buf(length);
    if (RAND_bytes(buf.data(), int(buf.size())) != 1) throw std::runtime_error("random generator failed");
    std::string s;
    // Each random byte picks one of the 64 characters by its low six bits; 256 is a multiple of
    // 64, so every character is equally likely.
    for (unsigned char b : buf) s += alphabet[b & 63];
    return s;
}

}  // namespace impl
}  // namespace rtc
