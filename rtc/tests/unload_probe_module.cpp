// A stand-in for the plug-in bundle: our layer linked into a shared object that exports
// only what the bundle exports. ModuleEntry uses the layer (network thread, ICE agent, AES-GCM
// SRTP sessions) as a session would: each call makes and drops a connection and an SRTP
// session, and protects with one SRTP session kept from the first call to ModuleExit, so that
// one lives through whatever the host does with libsrtp2 in between.
#include "rtc/rtc.hpp"
#include "srtp_session.hpp"

#include <memory>
#include <vector>

namespace {

std::unique_ptr<rtc::impl::SrtpSession> gKept;

bool protectOne(rtc::impl::SrtpSession& srtp, uint16_t sequence) {
    std::vector<uint8_t> packet = {0x80, 111, uint8_t(sequence >> 8), uint8_t(sequence), 0, 0, 0, 0, 0, 0, 0, 1, 42};
    return srtp.protectRtp(packet) && packet.size() == 13 + 16;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool ModuleEntry(void*) {
    static uint16_t sequence = 0;
    try {
        rtc::PeerConnection pc;
        pc.addTrack(rtc::Description::Audio("audio", rtc::Description::Direction::SendOnly));
        pc.setLocalDescription(rtc::Description::Type::Offer);
        pc.close();
        const std::vector<uint8_t> key(28, 5);
        rtc::impl::SrtpSession fresh(key, key, rtc::impl::SrtpProfile::AeadAes128Gcm);
        if (!gKept) gKept = std::make_unique<rtc::impl::SrtpSession>(key, key, rtc::impl::SrtpProfile::AeadAes128Gcm);
        ++sequence;
        return protectOne(fresh, sequence) && protectOne(*gKept, sequence);
    } catch (...) {
        return false;
    }
}

extern "C" __attribute__((visibility("default"))) bool ModuleExit() {
    gKept.reset();
    return true;
}
