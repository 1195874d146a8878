// SDP text: our offer, and the parts of a remote description we act on.
#pragma once

#include "rtc/rtc.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtc {

struct Description::Parsed {
    struct Section {
        std::string type;    // "audio", "video", "application"
        uint16_t port = 0;
        std::string proto;   // "UDP/TLS/RTP/SAVPF"
        std::vector<std::string> formats;
        std::string mid;
        std::string iceUfrag, icePwd;
        std::vector<std::string> fingerprints;  // "alg HEX" as written, in order
        std::string setup;        // "active" / "passive" / "actpass" / ""
        Direction direction = Direction::Unknown;
        bool rtcpMux = false;
        std::vector<std::string> candidates;  // attribute values "candidate:..."
    };
    std::string iceUfrag, icePwd, setup;  // session level
    std::vector<std::string> fingerprints;
    std::vector<Section> sections;

    // Media level wins over session level.
    std::string ufragOf(const Section& s) const { return s.iceUfrag.empty() ? iceUfrag : s.iceUfrag; }
    std::string pwdOf(const Section& s) const { return s.icePwd.empty() ? icePwd : s.icePwd; }
    const std::vector<std::string>& fingerprintsOf(const Section& s) const {
        return s.fingerprints.empty() ? fingerprints : s.fingerprints;
    }
    std::string setupOf(const Section& s) const { return s.setup.empty() ? setup : s.setup; }
};

namespace impl {

constexpr size_t kMaxSdpSize = 64 * 1024;
constexpr size_t kMaxCandidateLineLength = 1024;  // of the normalised "candidate:..." text
constexpr size_t kMaxRemoteCandidates = 64;
constexpr size_t kMaxSections = 16;

struct Fingerprint {
    std::string algorithm;       // lower case: "sha-1", "sha-256", "sha-384", "sha-512"
    std::vector<uint8_t> value;  // raw digest
};

// Parses "alg AB:CD:..." (any case). Throws std::invalid_argument.
Fingerprint parseFingerprint(const std::string& text);
// Whether "alg ..." names an algorithm we can check ("sha-1" ... "sha-512").
bool isSupportedFingerprint(const std::string& text);
// "AB:CD:..." upper case.
std::string formatFingerprintHex(const std::vector<uint8_t>& digest);

struct OfferParams {
    uint64_t sessionId = 0;
    std::string iceUfrag, icePwd;
    std::string fingerprint;  // "sha-256 AB:CD:..."
    std::vector<Description::Media> media;
};

std::string buildOffer(const OfferParams& params);

// What we take from a remote answer. Throws std::invalid_argument when the answer
// cannot be used safely (no fingerprint of a supported algorithm, a=setup other than
// active or passive, other profile, port 0, no ICE credentials).
struct RemoteAnswer {
    std::string iceUfrag, icePwd;
    std::vector<Fingerprint> fingerprints;  // supported algorithms only; the peer matches one
    bool weAreDtlsClient = false;
    std::string mid;
    std::vector<std::string> candidates;
};
RemoteAnswer validateAnswer(const Description& answer);

// Answer text made by the in-process test answerer.
struct AnswerParams {
    uint64_t sessionId = 0;
    std::string mid = "audio";
    std::string iceUfrag, icePwd;
    std::string fingerprint;  // "sha-256 AB:.."
    std::vector<std::string> moreFingerprints;  // further a=fingerprint lines, after the first
    std::string setup;        // "active" / "passive" / "" (omitted)
    std::string proto = "UDP/TLS/RTP/SAVPF";
    uint16_t port = 9;
};
std::string buildAnswer(const AnswerParams& params);

// Random ICE credential text of the ice-char alphabet.
std::string randomIceString(size_t length);

}  // namespace impl
}  // namespace rtc
