// A host process that uses the system's libsrtp2 itself and loads the stand-in bundle twice,
// from two paths: it starts libsrtp2 first, restarts it while both copies hold live sessions,
// unloads one copy, then the other, loads the first again, and afterwards logs in libnice's
// domain and makes libsrtp2 sessions of its own. Exit status 0: every copy's sessions worked
// throughout and nothing of ours was left where the host's libsrtp2 or GLib could reach it.
// 2: a copy could not be used (its SRTP failed); 3: a module stayed loaded (the check would prove
// nothing); 4: the host's own libsrtp2 sessions failed; 5: the host's libsrtp2 knows our cipher.
#include "libsrtp_gcm_policy.hpp"
#include "srtp_gcm_openssl.hpp"

#include <glib.h>
#include <srtp2/crypto_types.h>
#include <srtp2/srtp.h>

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

srtp_err_status_t hostSessions(uint32_t cipher) {
    std::vector<uint8_t> key(SRTP_AES_GCM_128_KEY_LEN_WSALT, 9);
    srtp_policy_t policy = rtctest::libsrtpGcmPolicy(cipher, ssrc_any_outbound, key.data());
    srtp_t out = nullptr, in = nullptr;
    srtp_err_status_t err = srtp_create(&out, &policy);
    if (err != srtp_err_status_ok) return err;
    policy.ssrc.type = ssrc_any_inbound;
    err = srtp_create(&in, &policy);
    if (err != srtp_err_status_ok) {
        srtp_dealloc(out);
        return err;
    }
    std::vector<uint8_t> packet = {0x80, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 42};
    int len = int(packet.size());
    packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
    err = srtp_protect(out, packet.data(), &len);
    if (err == srtp_err_status_ok) err = srtp_unprotect(in, packet.data(), &len);
    if (err == srtp_err_status_ok && (len != 13 || packet[12] != 42)) err = srtp_err_status_fail;
    srtp_dealloc(out);
    srtp_dealloc(in);
    return err;
}

struct Module {
    void* handle = nullptr;
    bool (*entry)(void*) = nullptr;
    bool (*exit)() = nullptr;

    bool load(const std::string& path) {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            std::fprintf(stderr, "%s\n", dlerror());
            return false;
        }
        entry = reinterpret_cast<bool (*)(void*)>(dlsym(handle, "ModuleEntry"));
        exit = reinterpret_cast<bool (*)()>(dlsym(handle, "ModuleExit"));
        return entry && exit;
    }
    bool use() { return entry(nullptr); }
    bool unload(const std::string& path) {
        exit();
        dlclose(handle);
        return dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD) == nullptr;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string first = argv[1], second = argv[2];
    std::error_code ec;
    std::filesystem::copy_file(first, second, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return 2;
    // The host (or another plug-in) started libsrtp2 before we came.
    if (srtp_init() != srtp_err_status_ok) return 4;
    Module a, b;
    if (!a.load(first) || !a.use()) return 2;
    if (!b.load(second) || b.handle == a.handle || !b.use()) return 2;
    // It restarts libsrtp2 under both copies' live sessions.
    if (srtp_shutdown() != srtp_err_status_ok || srtp_init() != srtp_err_status_ok) return 4;
    if (!a.use() || !b.use()) return 2;
    if (!b.unload(second)) return 3;
    if (!a.use()) return 2;
    if (!a.unload(first)) return 3;
    // Loaded again while libsrtp2 stays loaded and started.
    if (!a.load(first) || !a.use()) return 2;
    if (!a.unload(first)) return 3;
    std::filesystem::remove(second, ec);
    g_log("libnice", G_LOG_LEVEL_WARNING, "a line from elsewhere in the host");
    g_log("libnice", G_LOG_LEVEL_CRITICAL, "another one");
    if (hostSessions(SRTP_AES_GCM_128) != srtp_err_status_ok) return 4;
    if (hostSessions(rtc::impl::kOpenSslAesGcm128CipherId) == srtp_err_status_ok) return 5;
    return srtp_shutdown() == srtp_err_status_ok ? 0 : 4;
}
