// A stand-in for the plug-in bundle: our layer linked into a shared object that exports
// only what the bundle exports. Its entry point uses the layer (network thread, ICE
// agent) and lets it all go again, as a session does before the host unloads us.
#include "rtc/rtc.hpp"

extern "C" __attribute__((visibility("default"))) bool ModuleEntry(void*) {
    try {
        rtc::PeerConnection pc;
        pc.addTrack(rtc::Description::Audio("audio", rtc::Description::Direction::SendOnly));
        pc.setLocalDescription(rtc::Description::Type::Offer);
        pc.close();
        return true;
    } catch (...) {
        return false;
    }
}
