#pragma once

// While one of these lives, every thread this process starts with the default stack size fails, as
// when the system has run out of threads or memory: that size becomes larger than any address space,
// so pthread_create (and std::thread, juce::Thread without a size) report EAGAIN. Linux (glibc) only.
// Keep its life short: threads of the libraries the test uses fail meanwhile too.

#include <pthread.h>

#include <cstddef>

namespace tvtest
{
class RefusedThreadStarts
{
public:
    RefusedThreadStarts()
    {
        saved = pthread_getattr_default_np (&previous) == 0;
        pthread_attr_t huge;
        pthread_attr_init (&huge);
        pthread_attr_setstacksize (&huge, (size_t) 1 << 60);
        active = pthread_setattr_default_np (&huge) == 0;
        pthread_attr_destroy (&huge);
    }

    ~RefusedThreadStarts()
    {
        if (saved)
        {
            pthread_setattr_default_np (&previous);
            pthread_attr_destroy (&previous);
        }
    }

    RefusedThreadStarts (const RefusedThreadStarts&) = delete;
    RefusedThreadStarts& operator= (const RefusedThreadStarts&) = delete;

    // Whether the refusal is in place.
    bool isActive() const { return active; }

private:
    pthread_attr_t previous {};
    bool saved = false;
    bool active = false;
};
} // namespace tvtest
