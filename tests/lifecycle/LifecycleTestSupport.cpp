/*
 * Implements the lifecycle tests' shared helpers: one mock service kept for the whole program,
 * request counts read from its log, a gate that the update check's wait step runs through, and
 * per-test setup that aims the processor at the mock. SetUp must run before any processor is made
 * so its requests use the mock's URL and CA. TearDown points them at an unreachable local address
 * again.
 */
#include "LifecycleTestSupport.h"

#include "CoreTestSupport.h"
#include "core/TestSeams.h"
#include "core/TestSeamsCore.h"

#include <dirent.h>

#include <thread>

namespace lifetest
{
tvtest::MockSignalingService& mock()
{
    // A function-local static: built on the first call and shared by every test in the program.
    static tvtest::MockSignalingService service;
    return service;
}

std::string ss (const juce::String& text)
{
    return text.toStdString();
}

long long msSince (Clock::time_point from)
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - from).count();
}

size_t countRequests (const std::string& method, const std::string& rawPath)
{
    return mock().requestsTo (method, rawPath).size();
}

UpdateStepGate::UpdateStepGate (int stepMicros, bool startOpen)
{
    state->stepMicros = stepMicros;
    state->open = startOpen;
    // The step captures the shared state rather than this, so it stays valid even if the gate is
    // destroyed while a step runs.
    tv::testing::setUpdateCheckStep ([s = state]
    {
        const auto until = Clock::now() + std::chrono::seconds (20);
        // While the gate is closed, waits in 1 ms sleeps and gives up after 20 s.
        while (! s->open.load() && Clock::now() < until)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        if (s->stepMicros > 0)
            std::this_thread::sleep_for (std::chrono::microseconds (s->stepMicros));
        s->lastStepEndTicks = Clock::now().time_since_epoch().count();
        s->steps.fetch_add (1);
    });
}

UpdateStepGate::~UpdateStepGate()
{
    // Opening first releases any step still waiting before the seam is cleared.
    state->open = true;
    tv::testing::setUpdateCheckStep ({});
}

void MockServiceTest::SetUp()
{
    coretest::clearStores();
    m.reset();
    tv::testing::setServiceBaseUrl (m.baseUrl());
    tv::testing::setCaBundlePath (m.caFile());
}

void MockServiceTest::TearDown()
{
    tv::testing::setServiceBaseUrl ("https://127.0.0.1:9");
    tv::testing::setCaBundlePath ({});
    coretest::clearStores();
}

std::string MockServiceTest::sessionPath (const juce::String& studioId) const
{
    return "/session/" + tvtest::percentEncodeSegment (ss (studioId));
}

int countProcessThreads()
{
    int count = 0;
    // Counts the entries of /proc/self/task, one per thread, skipping "." and ".."; returns 0 when
    // the directory cannot be opened.
    if (DIR* dir = ::opendir ("/proc/self/task"))
    {
        while (const dirent* entry = ::readdir (dir))
            if (entry->d_name[0] != '.')
                ++count;
        ::closedir (dir);
    }
    return count;
}
} // namespace lifetest
