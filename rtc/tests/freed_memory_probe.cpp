#include "freed_memory_probe.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace rtctest::freed {
namespace {

constexpr size_t kSlots = 16384;
constexpr size_t kSlotBytes = 64;  // key material lives in small blocks
unsigned char gBlocks[kSlots][kSlotBytes];
size_t gSizes[kSlots];
std::atomic<size_t> gNext{0};
std::atomic<bool> gRecording{false};

void record(void* p) {
    if (!p || !gRecording.load(std::memory_order_relaxed)) return;
    const size_t n = malloc_usable_size(p);
    if (n > kSlotBytes) return;
    const size_t i = gNext.fetch_add(1) % kSlots;
    std::memcpy(gBlocks[i], p, n);
    gSizes[i] = n;
}

}  // namespace

void startRecording() {
    gNext = 0;
    gRecording = true;
}

void stopRecording() { gRecording = false; }

bool sawFreed(const std::vector<uint8_t>& secret) {
    const size_t used = std::min(gNext.load(), kSlots);
    for (size_t i = 0; i < used; ++i) {
        const unsigned char* b = gBlocks[i];
        if (std::search(b, b + gSizes[i], secret.begin(), secret.end()) != b + gSizes[i]) return true;
    }
    return false;
}

}  // namespace rtctest::freed

void* operator new(std::size_t n) {
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

// Every operator new this program's code calls is replaced, not only the throwing one: a block from
// the library's (a sanitizer's) nothrow new must not come back through the delete below.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }

void operator delete(void* p) noexcept {
    rtctest::freed::record(p);
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    rtctest::freed::record(p);
    std::free(p);
}
