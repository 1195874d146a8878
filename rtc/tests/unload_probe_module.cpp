// A stand-in for the plug-in bundle: our layer linked into a shared object that exports
// only what the bundle exports. Its entry point uses the layer (network thread, ICE
// agent, an AES-GCM SRTP session) and lets it all go again, as a session does before the
// host unloads us.
#include "rtc/rtc.hpp"
#include "srtp_session.hpp"

#include <vector>

extern "C" __attribute__((visibility("default"))) bool ModuleEntry(void*) {
    try {
        rtc::PeerConnection pc;
        pc.addTrack(rtc::Description::Audio("audio", rtc::Description::Direction::SendOnly));
        pc.setLocalDescription(rtc::Description::Type::Offer);
        pc.close();
        const std::vector<uint8_t> key(28, 5);
        rtc::impl::SrtpSession srtp(key, key, rtc::impl::SrtpProfile::AeadAes128Gcm);
        std::vector<uint8_t> packet = {0x80, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 42};
        return srtp.protectRtp(packet);
    } catch (...) {
        return false;
    }
}
