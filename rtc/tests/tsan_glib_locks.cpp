// GLib's mutex and condition calls, as ThreadSanitizer should see them. Linked into the test
// programs of ThreadSanitizer trees only.
//
// On Linux a GMutex is a compare-and-swap with a futex slow path inside libglib: ThreadSanitizer
// sees neither. libnice (not instrumented) guards each agent and its TURN sockets with GMutexes, so
// two of our threads inside libnice (our sender, and the network thread answering a DTLS
// retransmission or refreshing a TURN allocation) looked unsynchronised where libnice copies into a
// TURN socket's send buffer, although both held the agent's lock. The program defines these calls
// itself and exports them: libnice, libgio and libgobject bind to them instead of to libglib's,
// and each calls libglib's own and tells ThreadSanitizer what it did. libglib's calls inside
// itself stay bound to its own definitions (it is linked with -Bsymbolic-functions), so a mutex
// that only libglib touches stays unseen, as before, and one that others touch is seen at every
// lock and unlock they make. So every access stays checked, libnice's as well as ours: nothing is
// suppressed.
//
// Called on any thread, from before main to after it; owns nothing.

#include <glib.h>

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdio>
#include <cstdlib>

namespace
{
template <typename Function>
Function glibs(const char* name)
{
    void* found = ::dlsym(RTLD_NEXT, name);
    if (found == nullptr)
    {
        std::fprintf(stderr, "tsan_glib_locks: libglib's %s not found\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

// No flags: a zeroed static GMutex that nobody initialises needs none (the first lock makes
// ThreadSanitizer's record of it), and __tsan_mutex_linker_init would make it ignore the destroy in
// g_mutex_clear, so that a lock made again at the same address kept the old one's order and hid
// races between threads that only the old lock had ordered.
constexpr unsigned kFlags = 0;

void released(GMutex* mutex)
{
    __tsan_mutex_pre_unlock(mutex, 0);
    __tsan_mutex_post_unlock(mutex, 0);
}

void taken(GMutex* mutex)
{
    __tsan_mutex_pre_lock(mutex, kFlags);
    __tsan_mutex_post_lock(mutex, kFlags, 0);
}
} // namespace

extern "C" {

void g_mutex_lock(GMutex* mutex)
{
    static const auto lock = glibs<void (*)(GMutex*)>("g_mutex_lock");
    __tsan_mutex_pre_lock(mutex, kFlags);
    lock(mutex);
    __tsan_mutex_post_lock(mutex, kFlags, 0);
}

gboolean g_mutex_trylock(GMutex* mutex)
{
    static const auto trylock = glibs<gboolean (*)(GMutex*)>("g_mutex_trylock");
    __tsan_mutex_pre_lock(mutex, kFlags | __tsan_mutex_try_lock);
    const gboolean got = trylock(mutex);
    __tsan_mutex_post_lock(mutex, kFlags | __tsan_mutex_try_lock | (got ? 0u : __tsan_mutex_try_lock_failed), 0);
    return got;
}

void g_mutex_unlock(GMutex* mutex)
{
    static const auto unlock = glibs<void (*)(GMutex*)>("g_mutex_unlock");
    __tsan_mutex_pre_unlock(mutex, 0);
    unlock(mutex);
    __tsan_mutex_post_unlock(mutex, 0);
}

// ThreadSanitizer forgets the lock here, as it does for a freed block (GLib's slices reach malloc
// and free in these trees: the tests run with G_SLICE=always-malloc).
void g_mutex_clear(GMutex* mutex)
{
    static const auto clear = glibs<void (*)(GMutex*)>("g_mutex_clear");
    __tsan_mutex_destroy(mutex, 0);
    clear(mutex);
}

// The wait lets the mutex go and takes it again inside libglib.
void g_cond_wait(GCond* cond, GMutex* mutex)
{
    static const auto wait = glibs<void (*)(GCond*, GMutex*)>("g_cond_wait");
    released(mutex);
    wait(cond, mutex);
    taken(mutex);
}

gboolean g_cond_wait_until(GCond* cond, GMutex* mutex, gint64 endTime)
{
    static const auto waitUntil = glibs<gboolean (*)(GCond*, GMutex*, gint64)>("g_cond_wait_until");
    released(mutex);
    const gboolean signalled = waitUntil(cond, mutex, endTime);
    taken(mutex);
    return signalled;
}

} // extern "C"
