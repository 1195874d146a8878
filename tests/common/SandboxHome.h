#pragma once

// Points HOME at a fresh temporary folder before anything reads it, so a program that loads the plug-in
// never touches the machine user's log, preferences, studio id or lock file. Header-only: the host checks
// and the benchmarks use it without linking the test library.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <unistd.h>

namespace tvtest
{
// Returns the new HOME, or an empty string when no folder could be made. `parent` is where the folder
// goes; whoever made `parent` removes it, and with it this folder.
inline std::string enterSandboxHome (const char* prefix, const std::string& parent = "/tmp")
{
    std::string path = parent + "/" + prefix + "-XXXXXX";
    if (::mkdtemp (path.data()) == nullptr)
        return {};
    ::setenv ("HOME", path.c_str(), 1);
    ::unsetenv ("XDG_CONFIG_HOME");
    ::unsetenv ("XDG_DATA_HOME");
    return path;
}

// Removes a sandbox home, with everything in it, when it goes out of scope: made before anything that
// writes there, it goes after them.
class SandboxHomeRemover
{
public:
    explicit SandboxHomeRemover (std::string homePath) : path (std::move (homePath)) {}
    ~SandboxHomeRemover()
    {
        std::error_code ignored;
        if (! path.empty())
            std::filesystem::remove_all (path, ignored);
    }
    SandboxHomeRemover (const SandboxHomeRemover&) = delete;
    SandboxHomeRemover& operator= (const SandboxHomeRemover&) = delete;

private:
    std::string path;
};
} // namespace tvtest
