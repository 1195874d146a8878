/*
 * Starts a std::thread that names itself and then runs the caller's body, and turns a thrown start
 * failure into text.
 */
#include "core/ThreadStart.h"

#include <juce_core/juce_core.h>

#include <exception>

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace tv
{
void nameThisThread (const char* name)
{
#if defined(__APPLE__)
    pthread_setname_np (name);
#elif defined(__linux__)
    pthread_setname_np (pthread_self(), name);
#else
    juce::ignoreUnused (name);
#endif
}

std::string startThread (std::thread& thread, const char* name, std::function<void()> body)
{
    try
    {
        thread = std::thread ([name, body = std::move (body)]
                              {
                                  nameThisThread (name);
                                  body();
                              });
        return {};
    }
    catch (const std::exception& e)
    {
        const std::string what = e.what();
        // An exception with an empty message still gives non-empty text, because an empty result
        // means success.
        return what.empty() ? std::string ("thread could not be started") : what;
    }
}
} // namespace tv
