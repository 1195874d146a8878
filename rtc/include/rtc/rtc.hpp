// Torvel Vey WebRTC layer: send-only audio peer connections on libnice (ICE),
// OpenSSL (DTLS-SRTP) and libsrtp2.
//
// Threading: every call may be made from any thread. Each peer connection runs its
// callbacks one at a time, in order, on a thread of its own; no lock of this library
// is held while a callback runs. close() is synchronous: it waits for a callback in
// flight and none runs after it returns. Failures are std::exception subclasses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rtc {

using binary = std::vector<std::byte>;

// ---------------------------------------------------------------- logging

enum class LogLevel { None = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Verbose = 6 };

using LogCallback = std::function<void(LogLevel level, std::string message)>;

// Process-wide. Messages more verbose than `level` are dropped; an empty callback
// writes to stderr. May be called again at any time.
//
// The callback may run on any thread that calls into this library, on the network
// thread and on a TURN-over-TLS tunnel's thread, also on several of them at once.
// No lock of this library is held while it runs, so it may ask a connection for its
// state; it must not close or destroy a connection, and it should return quickly (the
// network thread waits for it). Once the last connection is closed and destroyed,
// nothing of this library calls it any more.
void InitLogger(LogLevel level, LogCallback callback = nullptr);

// CA bundle (PEM file) used to verify TURN-over-TLS servers; empty = system store.
void SetTlsCaFile(std::string path);

// ---------------------------------------------------------------- ICE servers

struct IceServer {
    enum class Type { Stun, Turn };
    enum class RelayType { TurnUdp, TurnTcp, TurnTls };

    // "stun:host:port", "turn:[user:pass@]host:port[?transport=udp|tcp]",
    // "turns:[user:pass@]host:port"; IPv6 hosts in brackets. Throws
    // std::invalid_argument on a malformed URL.
    explicit IceServer(const std::string& url);
    IceServer(std::string hostname, uint16_t port);   // STUN
    IceServer(std::string hostname, uint16_t port, std::string username, std::string password,
              RelayType relayType = RelayType::TurnUdp);  // TURN

    std::string hostname;
    uint16_t port = 0;
    Type type = Type::Stun;
    std::string username;
    std::string password;
    RelayType relayType = RelayType::TurnUdp;
};

struct Configuration {
    std::vector<IceServer> iceServers;
    // PEM text (not paths) of our DTLS certificate and its private key. When both are
    // absent a fresh self-signed certificate is made per connection.
    std::optional<std::string> certificatePemFile;
    std::optional<std::string> keyPemFile;
};

// ---------------------------------------------------------------- SDP

class Description {
public:
    enum class Type { Unspec, Offer, Answer };
    enum class Role { ActPass, Passive, Active };
    enum class Direction { Unknown, SendOnly, RecvOnly, SendRecv, Inactive };

    class Media {
    public:
        Media(std::string type, std::string mid, Direction direction);
        virtual ~Media() = default;

        const std::string& type() const { return mType; }
        const std::string& mid() const { return mMid; }
        Direction direction() const { return mDirection; }

        void addRtpMap(int payloadType, std::string codec, std::optional<std::string> fmtp);
        void addSSRC(uint32_t ssrc, std::optional<std::string> cname,
                     std::optional<std::string> msid = std::nullopt,
                     std::optional<std::string> trackId = std::nullopt);

        struct RtpMap {
            int payloadType;
            std::string codec;  // e.g. "opus/48000/2"
            std::optional<std::string> fmtp;
        };
        struct Ssrc {
            uint32_t ssrc;
            std::optional<std::string> cname, msid, trackId;
        };
        const std::vector<RtpMap>& rtpMaps() const { return mRtpMaps; }
        const std::vector<Ssrc>& ssrcs() const { return mSsrcs; }

    private:
        std::string mType, mMid;
        Direction mDirection;
        std::vector<RtpMap> mRtpMaps;
        std::vector<Ssrc> mSsrcs;
    };

    class Audio : public Media {
    public:
        explicit Audio(std::string mid = "audio", Direction direction = Direction::SendOnly);
        // Opus at 48000 Hz; the rtpmap always states two channels. `fmtp` is copied verbatim.
        void addOpusCodec(int payloadType, std::optional<std::string> fmtp = std::nullopt);
    };

    // Parses an SDP text (at most 64 KiB). Throws std::invalid_argument on text that is
    // not SDP. `role` is the DTLS role assumed when the text carries no a=setup.
    Description(const std::string& sdp, Type type = Type::Unspec, Role role = Role::ActPass);

    Type type() const;
    std::string typeString() const;
    Role role() const;

    std::string iceUfrag() const;
    // Fingerprint as "<algorithm> <HEX:HEX:...>", algorithm lower case; empty if none.
    std::string fingerprint() const;
    // Candidate lines carried inside the text ("candidate:..."), in order.
    std::vector<std::string> candidateLines() const;

    std::string generateSdp() const;
    operator std::string() const { return generateSdp(); }

    struct Parsed;
    std::shared_ptr<const Parsed> parsed() const { return mParsed; }

private:
    std::shared_ptr<const Parsed> mParsed;
    std::string mText;
    Type mType = Type::Unspec;
    Role mRole = Role::ActPass;
};

class Candidate {
public:
    enum class Type { Unknown, Host, ServerReflexive, PeerReflexive, Relayed };
    enum class Family { Unresolved, Ipv4, Ipv6 };

    // Accepts "candidate:...", "a=candidate:..." and the bare attribute value
    // ("<foundation> <component> <transport> <priority> <address> <port> typ <type> ...").
    // Throws std::invalid_argument on a malformed or over-long line. Host names
    // (including mDNS ".local" names) are kept as given and never looked up.
    Candidate(std::string candidate, std::string mid = "");

    std::string candidate() const;  // "candidate:..." (RFC 8839 attribute value)
    std::string mid() const { return mMid; }
    Type type() const { return mType; }
    Family family() const { return mFamily; }
    std::string transport() const { return mTransport; }  // "UDP" or "TCP"
    std::string address() const { return mAddress; }
    uint16_t port() const { return mPort; }
    uint32_t priority() const { return mPriority; }
    uint32_t component() const { return mComponent; }
    std::string foundation() const { return mFoundation; }
    bool isResolved() const { return mFamily != Family::Unresolved; }

    operator std::string() const { return "a=" + candidate(); }

private:
    std::string mFoundation, mTransport, mAddress, mTypeText, mTail, mMid;
    uint32_t mComponent = 1, mPriority = 0;
    uint16_t mPort = 0;
    Type mType = Type::Unknown;
    Family mFamily = Family::Unresolved;
};

// ---------------------------------------------------------------- media handlers

struct Message {
    enum class Type { Media, Control };  // RTP payload / packet, or an RTCP packet
    Type type = Type::Media;
    binary data;
};
using MessageVector = std::vector<Message>;

// One link of a track's outgoing chain. Each link sees the messages of the link
// before it, may rewrite them and may append messages of its own.
class MediaHandler {
public:
    virtual ~MediaHandler() = default;
    // Appends `handler` at the end of this chain.
    void addToChain(std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> next() const;
    // Runs this link and every later link over `messages`.
    void outgoingChain(MessageVector& messages);

protected:
    virtual void outgoing(MessageVector& messages) { (void)messages; }

private:
    std::shared_ptr<MediaHandler> mNext;
};

class RtpPacketizationConfig {
public:
    RtpPacketizationConfig(uint32_t ssrc, std::string cname, uint8_t payloadType, uint32_t clockRate);

    const uint32_t ssrc;
    const std::string cname;
    const uint8_t payloadType;
    const uint32_t clockRate;
    // The RTP timestamp stamped on the next packet; the owner advances it.
    uint32_t timestamp = 0;
    uint32_t startTimestamp = 0;
    // Sequence number of the next packet: random at construction, +1 per packet.
    uint16_t sequenceNumber;
};

// Turns each media payload into one RTP packet (V=2, config's payload type, SSRC,
// sequence number and current timestamp).
class RtpPacketizer : public MediaHandler {
public:
    explicit RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config);
    const std::shared_ptr<RtpPacketizationConfig> rtpConfig;

protected:
    void outgoing(MessageVector& messages) override;
};

template <uint32_t ClockRate>
class AudioRtpPacketizer final : public RtpPacketizer {
public:
    static constexpr uint32_t defaultClockRate = ClockRate;
    explicit AudioRtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config)
        : RtpPacketizer(std::move(config)) {}
};

// Counts the RTP packets that pass and, about once a second, appends an RTCP
// compound packet: sender report (NTP time, RTP time, packet and octet counts)
// followed by SDES with the config's CNAME.
class RtcpSrReporter : public MediaHandler {
public:
    explicit RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config);
    const std::shared_ptr<RtpPacketizationConfig> rtpConfig;

    uint32_t packetCount() const { return mPacketCount; }
    uint32_t octetCount() const { return mOctetCount; }
    // Builds the compound packet for the given NTP time (64-bit fixed point).
    binary makeReport(uint64_t ntpTime) const;

protected:
    void outgoing(MessageVector& messages) override;

private:
    uint32_t mPacketCount = 0;
    uint32_t mOctetCount = 0;
    int64_t mLastReportUs = 0;
    bool mReported = false;
};

// ---------------------------------------------------------------- tracks and connections

class Track {
public:
    ~Track();
    std::string mid() const;
    Description::Direction direction() const;

    // Sends one payload through the media handler chain (without a handler the data
    // must be a whole RTP or RTCP packet). Returns false, without throwing, while the
    // connection's transport is not up (also during and after close()).
    // The chain runs on the calling thread with no lock of this library held (a
    // handler may call into the library); its handlers keep per-stream state (RTP
    // sequence number, report counters), so sends on one track must not overlap.
    bool send(const std::byte* data, size_t size);
    bool send(const binary& data) { return send(data.data(), data.size()); }
    bool isOpen() const;

    void setMediaHandler(std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> getMediaHandler() const;

    struct Impl;

private:
    friend class PeerConnection;
    explicit Track(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> mImpl;
};

class PeerConnection {
public:
    enum class State : int { New = 0, Connecting = 1, Connected = 2, Disconnected = 3, Failed = 4, Closed = 5 };
    enum class GatheringState : int { New = 0, InProgress = 1, Complete = 2 };

    // Throws on an unusable certificate/key, when the ICE agent cannot be created or
    // when a thread of the layer cannot be started (std::runtime_error, also logged).
    explicit PeerConnection(Configuration config = {});
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Synchronous: waits for a callback in flight; no callback runs after it returns.
    // A local close fires no Closed. The handlers set with on...() are released
    // (handlers set afterwards are not kept).
    void close();

    // Failed and Closed are final: the connection never opens again afterwards.

    State state() const;
    GatheringState gatheringState() const;
    std::optional<Description> localDescription() const;
    std::optional<Description> remoteDescription() const;
    // "sha-256 AB:CD:..." of our certificate.
    std::string localFingerprint() const;

    // One send-only audio track; call before setLocalDescription.
    std::shared_ptr<Track> addTrack(Description::Media media);

    // Only offers are made (Unspec means Offer). Fires onLocalDescription and starts
    // gathering; candidates are reported through onLocalCandidate, never in the SDP.
    void setLocalDescription(Description::Type type = Description::Type::Unspec);
    void gatherLocalCandidates(std::vector<IceServer> additionalIceServers = {});

    // The listener's answer. Throws std::invalid_argument when it carries no
    // fingerprint, another profile than UDP/TLS/RTP/SAVPF, port 0 or no ICE credentials.
    void setRemoteDescription(Description description);
    // mDNS and other unresolved names are accepted and ignored.
    void addRemoteCandidate(Candidate candidate);

    void onLocalDescription(std::function<void(Description description)> callback);
    void onLocalCandidate(std::function<void(Candidate candidate)> callback);
    void onStateChange(std::function<void(State state)> callback);
    void onGatheringStateChange(std::function<void(GatheringState state)> callback);

    struct Impl;

private:
    std::shared_ptr<Impl> mImpl;
};

std::ostream& operator<<(std::ostream& out, PeerConnection::State state);
std::ostream& operator<<(std::ostream& out, PeerConnection::GatheringState state);

}  // namespace rtc
