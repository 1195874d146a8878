// Two threads hand a plain int over under a GMutex, for test_tsan_glib_locks.cpp to read what
// ThreadSanitizer makes of it. "same": the second thread takes the lock the first one let go of,
// so the hand-over is ordered. "reused": the first thread clears its lock, and the second makes a
// new one at the same address (as a block GLib freed and handed out again would hold): nothing
// orders the two threads' accesses then, and ThreadSanitizer must say so. The threads order their
// steps with relaxed atomics, which ThreadSanitizer takes as no order at all.
// Prints the address of the int, so the test can find its report. Threads: main and its two
// workers, joined by main; owns nothing.

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

int gShared = 0;
GMutex gLock;
std::atomic<int> gStep{0};

void waitForStep(int step) {
    while (gStep.load(std::memory_order_relaxed) < step) std::this_thread::yield();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || (std::strcmp(argv[1], "same") != 0 && std::strcmp(argv[1], "reused") != 0)) {
        std::fprintf(stderr, "usage: %s same|reused\n", argv[0]);
        return 2;
    }
    const bool reused = std::strcmp(argv[1], "reused") == 0;
    std::printf("shared at %p\n", static_cast<void*>(&gShared));
    std::fflush(stdout);

    g_mutex_init(&gLock);
    std::thread first([&] {
        waitForStep(1);
        g_mutex_lock(&gLock);
        gShared = 1;
        g_mutex_unlock(&gLock);
        if (reused) g_mutex_clear(&gLock);
        gStep.store(2, std::memory_order_relaxed);
    });
    std::thread second([&] {
        waitForStep(2);
        if (reused) g_mutex_init(&gLock);
        g_mutex_lock(&gLock);
        const int seen = gShared;
        g_mutex_unlock(&gLock);
        std::printf("seen %d\n", seen);
    });
    gStep.store(1, std::memory_order_relaxed);
    first.join();
    second.join();
    g_mutex_clear(&gLock);
    return 0;
}
