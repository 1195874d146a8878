// A host that quits without tearing the plug-in down: a thread protects SRTP (AES-GCM, our
// OpenSSL cipher) as fast as it can while main returns and the process runs its exit handlers.
// Exit status 0; 5 when a protect failed first (the thread ends the process at once then);
// 2 when no session could be made. Under AddressSanitizer, any bad access fails it.
#include "srtp_session.hpp"

#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::atomic<unsigned> gProtects{0};
rtc::impl::SrtpSession* gSession = nullptr;  // still in use as the process exits: never freed

void protectForever() {
    std::vector<uint8_t> packet;
    for (uint32_t sequence = 0;; ++sequence) {
        packet.assign(172, uint8_t(sequence));
        packet[0] = 0x80;
        packet[1] = 111;
        packet[2] = uint8_t(sequence >> 8);
        packet[3] = uint8_t(sequence);
        if (!gSession->protectRtp(packet)) _exit(5);
        gProtects.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

int main() {
    try {
        const std::vector<uint8_t> key(28, 7);
        gSession = new rtc::impl::SrtpSession(key, key, rtc::impl::SrtpProfile::AeadAes128Gcm);
    } catch (...) {
        return 2;
    }
    std::thread(protectForever).detach();
    while (gProtects.load(std::memory_order_relaxed) < 200) std::this_thread::yield();
    return 0;
}
