#include "core/WakeFlag.h"

#include <algorithm>
#include <cerrno>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

namespace tv
{
static_assert (sizeof (std::atomic<uint32_t>) == sizeof (uint32_t), "the futex word must be a plain 32-bit word");

#if defined(__linux__)

WakeFlag::WakeFlag() = default;
WakeFlag::~WakeFlag() = default;

bool WakeFlag::sleepFor (int64_t timeoutNs)
{
    timeoutNs = std::max<int64_t> (timeoutNs, 0);
    timespec timeout {};
    timeout.tv_sec = (time_t) (timeoutNs / 1000000000LL);
    timeout.tv_nsec = (long) (timeoutNs % 1000000000LL);
    // Returns at once when the word is no longer 1 (woken meanwhile), else on a wake, a time-out or
    // a signal; the private futex needs no shared mapping.
    const long result = syscall (SYS_futex, reinterpret_cast<uint32_t*> (&word), FUTEX_WAIT_PRIVATE, 1u, &timeout, nullptr, 0);
    const bool timedOut = result != 0 && errno == ETIMEDOUT;
    disarm();
    return ! timedOut;
}

void WakeFlag::sleep()
{
    syscall (SYS_futex, reinterpret_cast<uint32_t*> (&word), FUTEX_WAIT_PRIVATE, 1u, nullptr, nullptr, 0);
    disarm();
}

void WakeFlag::kernelWake()
{
    syscall (SYS_futex, reinterpret_cast<uint32_t*> (&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

#elif defined(__APPLE__)

// A dispatch semaphore: signalling it takes no lock. A wake that arrives after a time-out leaves
// the count at 1, which only ends the next sleep early.
WakeFlag::WakeFlag() : semaphore (dispatch_semaphore_create (0)) {}
WakeFlag::~WakeFlag() { dispatch_release (semaphore); }

bool WakeFlag::sleepFor (int64_t timeoutNs)
{
    bool woken = true;
    if (word.load (std::memory_order_seq_cst) != 0)
        woken = dispatch_semaphore_wait (semaphore, dispatch_time (DISPATCH_TIME_NOW, std::max<int64_t> (timeoutNs, 0))) == 0;
    disarm();
    return woken;
}

void WakeFlag::sleep()
{
    if (word.load (std::memory_order_seq_cst) != 0)
        dispatch_semaphore_wait (semaphore, DISPATCH_TIME_FOREVER);
    disarm();
}

void WakeFlag::kernelWake()
{
    dispatch_semaphore_signal (semaphore);
}

#else
#error "WakeFlag needs a kernel wake primitive on this platform"
#endif
} // namespace tv
