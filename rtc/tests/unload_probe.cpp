// Loads the stand-in bundle, uses it, unloads it, then logs in libnice's domain as any
// other part of the host may. Exit status 0: nothing of ours was left registered.
// 2: the module could not be used; 3: it stayed loaded (the check would prove nothing).
#include <glib.h>

#include <dlfcn.h>

#include <cstdio>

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
    return 0;
}
