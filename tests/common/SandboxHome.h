#pragma once

// Points HOME at a fresh temporary folder before anything reads it, so a program that loads the plug-in
// never touches the machine user's log, preferences, studio id or lock file. Header-only: the host checks
// and the benchmarks use it without linking the test library.

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace tvtest
{
// Returns the new HOME, or an empty string when no folder could be made.
inline std::string enterSandboxHome (const char* prefix)
{
    std::string path = std::string ("/tmp/") + prefix + "-XXXXXX";
    if (::mkdtemp (path.data()) == nullptr)
        return {};
    ::setenv ("HOME", path.c_str(), 1);
    ::unsetenv ("XDG_CONFIG_HOME");
    ::unsetenv ("XDG_DATA_HOME");
    return path;
}
} // namespace tvtest
