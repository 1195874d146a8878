// Loads the stand-in bundle, uses it, unloads it, then does what any other part of the host
// may: logs in libnice's domain, and makes libsrtp2 sessions of the cipher we added to its
// table. Exit status 0: nothing of ours was left registered.
// 2: the module could not be used; 3: it stayed loaded (the check would prove nothing);
// 4: the SRTP sessions failed without a crash.
#include "libsrtp_gcm_policy.hpp"
#include "srtp_gcm_openssl.hpp"

#include <glib.h>
#include <srtp2/srtp.h>

#include <dlfcn.h>

#include <cstdio>
#include <vector>

namespace {

bool useLibsrtpTableEntry() {
    std::vector<uint8_t> key(SRTP_AES_GCM_128_KEY_LEN_WSALT, 9);
    srtp_policy_t policy = rtctest::libsrtpGcmPolicy(rtc::impl::kOpenSslAesGcm128CipherId, ssrc_any_outbound, key.data());
    srtp_t out = nullptr, in = nullptr;
    if (srtp_create(&out, &policy) != srtp_err_status_ok) return false;
    policy.ssrc.type = ssrc_any_inbound;
    if (srtp_create(&in, &policy) != srtp_err_status_ok) {
        srtp_dealloc(out);
        return false;
    }
    std::vector<uint8_t> packet = {0x80, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 42};
    int len = int(packet.size());
    packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
    const bool ok = srtp_protect(out, packet.data(), &len) == srtp_err_status_ok &&
                    srtp_unprotect(in, packet.data(), &len) == srtp_err_status_ok && len == 13 && packet[12] == 42;
    srtp_dealloc(out);
    srtp_dealloc(in);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(module, "ModuleEntry"));
    if (!entry || !entry(nullptr)) return 2;
    dlclose(module);
    if (dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD)) return 3;
    g_log("libnice", G_LOG_LEVEL_WARNING, "a line from elsewhere in the host");
    g_log("libnice", G_LOG_LEVEL_CRITICAL, "another one");
    return useLibsrtpTableEntry() ? 0 : 4;
}
