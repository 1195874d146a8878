#include "ui/DiagnosticReportLogTail.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace tv::ui
{
namespace
{
const char* const kRedacted = "[redacted]";

// Words after which the rest of a line may carry a secret (TURN user names and passwords, the
// session token in a request header).
const char* const kSecretMarkers[] = { "x-session-token:", "credential", "username", "password" };

// Reads at most maxBytes from the end of the file; false when it can't be opened as a regular file.
bool readFileEnd (const juce::File& file, std::size_t maxBytes, std::string& out, bool& truncatedAtStart)
{
    // O_NOFOLLOW: a link planted at the log's place must not make us send another file's text.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;

    struct stat info {};
    if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
    {
        ::close (fd);
        return false;
    }

    const auto size = static_cast<std::size_t> (info.st_size);
    const std::size_t start = size > maxBytes ? size - maxBytes : 0;
    truncatedAtStart = start > 0;

    out.assign (size - start, '\0');
    std::size_t got = 0;
    while (got < out.size())
    {
        const auto n = ::pread (fd, out.data() + got, out.size() - got, static_cast<off_t> (start + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t> (n);
    }
    out.resize (got);
    ::close (fd);
    return true;
}
} // namespace

juce::String redactLogLine (const juce::String& line, const juce::StringArray& secrets)
{
    auto text = line;
    for (const auto& secret : secrets)
        if (secret.length() >= 4)
            text = text.replace (secret, kRedacted);

    int cut = -1;
    for (const auto* marker : kSecretMarkers)
    {
        const int at = text.indexOfIgnoreCase (marker);
        if (at >= 0)
        {
            const int end = at + juce::String (marker).length();
            cut = cut < 0 ? end : juce::jmin (cut, end);
        }
    }
    if (cut >= 0)
        text = text.substring (0, cut) + " " + kRedacted;
    return text;
}

juce::String readDiagnosticLogTail (const juce::File& logFile, const juce::StringArray& secrets, std::size_t maxBytes,
                                    int maxLines)
{
    std::string raw;
    bool truncated = false;
    if (! readFileEnd (logFile, maxBytes, raw, truncated))
        return "(log file not found)";

    auto lines = juce::StringArray::fromLines (juce::String::fromUTF8 (raw.data(), static_cast<int> (raw.size())));
    if (truncated && lines.size() > 0)
        lines.remove (0); // the cut left only the end of that line

    const int first = juce::jmax (lines.size() - maxLines, 0);
    juce::StringArray tail;
    for (int i = first; i < lines.size(); ++i)
        tail.add (redactLogLine (lines[i], secrets));
    return tail.joinIntoString ("\n");
}
} // namespace tv::ui
