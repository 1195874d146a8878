#include "ui/UrlOpener.h"

#include "core/Log.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace
{
std::mutex& openerMutex()
{
    static std::mutex m;
    return m;
}

juce::String& openerOverride()
{
    static juce::String path;
    return path;
}

bool isUrlCharacter (juce::juce_wchar c)
{
    // RFC 3986: unreserved, reserved and the percent sign. Blanks, quotes, backticks, backslashes,
    // angle brackets, braces, pipes, carets, control and non-ASCII characters are not URL characters.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return juce::String ("-._~:/?#[]@!$&'()*+,;=%").containsChar (c);
}

juce::String findOpener()
{
    {
        std::lock_guard<std::mutex> lock (openerMutex());
        if (openerOverride().isNotEmpty())
            return openerOverride();
    }
    for (const auto* candidate : { "/usr/bin/xdg-open", "/usr/local/bin/xdg-open", "/bin/xdg-open" })
        if (juce::File (candidate).existsAsFile())
            return candidate;
    return {};
}

// Starts the program detached: a first child forks the opener and exits at once, so the host never
// keeps a zombie and never waits for the browser. Only async-signal-safe calls run after fork().
bool spawnDetached (const std::string& program, const std::string& argument)
{
    std::vector<char*> argv { const_cast<char*> (program.c_str()), const_cast<char*> (argument.c_str()), nullptr };

    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0)
    {
        ::setsid();
        const pid_t grandChild = ::fork();
        if (grandChild == 0)
        {
            ::execv (argv[0], argv.data());
            ::_exit (127);
        }
        ::_exit (grandChild < 0 ? 1 : 0);
    }

    int status = 0;
    while (::waitpid (child, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED (status) && WEXITSTATUS (status) == 0;
}
} // namespace

namespace tv::ui
{
bool isOpenableWebAddress (const juce::String& url)
{
    juce::String rest;
    if (url.startsWith ("https://"))
        rest = url.substring (8);
    else if (url.startsWith ("http://"))
        rest = url.substring (7);
    else
        return false;

    // A host must follow the scheme.
    if (rest.isEmpty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#')
        return false;

    for (auto p = url.getCharPointer(); ! p.isEmpty(); ++p)
        if (! isUrlCharacter (*p))
            return false;
    return true;
}

bool openWebAddress (const juce::String& url)
{
    if (! isOpenableWebAddress (url))
    {
        sl_log_error ("openWebAddress: refused an address that is not a plain http(s) URL: "
                      + url.substring (0, 200).replaceCharacters ("\r\n\t", "   ").quoted());
        return false;
    }

    const auto opener = findOpener();
    if (opener.isEmpty())
    {
        sl_log_error ("openWebAddress: xdg-open not found, cannot open " + url);
        return false;
    }

    const bool started = spawnDetached (opener.toStdString(), url.toStdString());
    sl_log_info ("openWebAddress: " + url + (started ? " opened" : " could not be opened"));
    return started;
}
} // namespace tv::ui

namespace tv::testing
{
void setWebAddressOpener (const juce::String& programPath)
{
    std::lock_guard<std::mutex> lock (openerMutex());
    openerOverride() = programPath;
}
} // namespace tv::testing
