// While one of these lives, every thread this process starts with the default stack size
// fails, as when the system has run out of threads or memory: that size becomes larger
// than any address space, so pthread_create (and std::thread) report EAGAIN. Linux
// (glibc) only. Keep its life short: GLib's threads fail meanwhile too.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace rtctest {

class RefusedThreadStarts {
public:
    RefusedThreadStarts() {
        mSaved = pthread_getattr_default_np(&mPrevious) == 0;
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, size_t(1) << 60);
        mActive = pthread_setattr_default_np(&huge) == 0;
        pthread_attr_destroy(&huge);
    }

    ~RefusedThreadStarts() {
        if (!mSaved) return;
        pthread_setattr_default_np(&mPrevious);
        pthread_attr_destroy(&mPrevious);
    }

    RefusedThreadStarts(const RefusedThreadStarts&) = delete;
    RefusedThreadStarts& operator=(const RefusedThreadStarts&) = delete;

    // Whether the refusal is in place.
    bool isActive() const { return mActive; }

private:
    pthread_attr_t mPrevious{};
    bool mSaved = false;
    bool mActive = false;
};

}  // namespace rtctest
