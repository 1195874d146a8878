#pragma once

// The program's single log, shared by every instance and host on the user account.
// Header-only on purpose: each source file that includes it keeps its own file handle, opened on its
// first line and never closed, so no lock or shared state crosses source files.

#include <juce_core/juce_core.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr juce::int64 kLogRotateAboveBytes = 5242880;

inline juce::File sl_log_path()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("TorvelVey")
        .getChildFile ("torvel_vey.log");
}

inline FILE* sl_log_open()
{
    const auto path = sl_log_path();
    const auto folder = path.getParentDirectory();
    folder.createDirectory();

    // A symbolic link at the log's place is never moved aside: the open below refuses it, so nothing
    // is written anywhere (moving it would let a fresh file take its place).
    if (! path.isSymbolicLink() && path.existsAsFile() && path.getSize() > kLogRotateAboveBytes)
    {
        const auto rotated = folder.getChildFile (path.getFileName() + ".1");
        rotated.deleteFile();
        path.moveFileTo (rotated);
    }

    ::chmod (folder.getFullPathName().toRawUTF8(), 0700);

    // O_NOFOLLOW: a symbolic link planted at the log's place must not redirect our writes. Opened for
    // reading too, only to look at the last byte below.
    const int fd = ::open (path.getFullPathName().toRawUTF8(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;

    // A process that died mid-line left the file without a final line break: start on a line of our
    // own rather than glue our first stamp onto its fragment.
    struct stat info {};
    char last = '\n';
    if (::fstat (fd, &info) == 0 && info.st_size > 0 && ::pread (fd, &last, 1, info.st_size - 1) == 1 && last != '\n')
    {
        [[maybe_unused]] const auto written = ::write (fd, "\n", 1);
    }

    FILE* handle = ::fdopen (fd, "a");
    if (handle == nullptr)
        ::close (fd);
    return handle;
}

inline FILE* sl_log_file()
{
    static FILE* handle = sl_log_open();
    return handle;
}

inline juce::String sl_log_stamp()
{
    // localtime_r and tm_gmtoff, not juce::Time's zone helpers: those go through mktime, whose
    // time-zone state is not safe to touch from several logging threads at once.
    const auto nowMs = juce::Time::currentTimeMillis();
    const std::time_t seconds = static_cast<std::time_t> (nowMs / 1000);
    std::tm local {};
    ::localtime_r (&seconds, &local);
    const int offsetMinutes = static_cast<int> (local.tm_gmtoff / 60);
    return juce::String::formatted ("%04d-%02d-%02dT%02d:%02d:%06.03f",
                                    local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                    local.tm_hour, local.tm_min,
                                    local.tm_sec + static_cast<double> (nowMs % 1000) / 1000.0)
         + juce::String::formatted ("%+03d:%02d", offsetMinutes / 60, std::abs (offsetMinutes) % 60);
}

inline void sl_log_write (const juce::String& prefixed)
{
    juce::Logger::writeToLog (prefixed);
    if (auto* handle = sl_log_file())
    {
        std::fprintf (handle, "%s %s\n", sl_log_stamp().toRawUTF8(), prefixed.toRawUTF8());
        std::fflush (handle);
    }
}

inline void sl_log_info (const juce::String& text)
{
    sl_log_write ("[Torvel Vey] " + text);
}

inline void sl_log_error (const juce::String& text)
{
    sl_log_write ("[Torvel Vey ERROR] " + text);
}

inline void sl_log_file_only (const juce::String& text)
{
    if (auto* handle = sl_log_file())
    {
        std::fprintf (handle, "%s [Torvel Vey] %s\n", sl_log_stamp().toRawUTF8(), text.toRawUTF8());
        std::fflush (handle);
    }
}

// A text from outside (a service reply, an id it chose) made safe for one log line: at most 300
// characters, with the backslash, CR, LF, tab and other control characters escaped, so that it can
// neither forge lines of its own nor write one endless line.
inline juce::String sl_log_clean (const juce::String& text)
{
    constexpr int maxShown = 300;
    juce::String out;
    int shown = 0;
    auto p = text.getCharPointer();
    for (; ! p.isEmpty() && shown < maxShown; ++shown)
    {
        const auto c = p.getAndAdvance();
        if (c == '\\')
            out << "\\\\";
        else if (c == '\r')
            out << "\\r";
        else if (c == '\n')
            out << "\\n";
        else if (c == '\t')
            out << "\\t";
        else if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029)
            out << "\\u" << juce::String::toHexString (static_cast<int> (c)).paddedLeft ('0', 4);
        else
            out += juce::String::charToString (c);
    }
    if (! p.isEmpty())
        out << "... (" << text.length() << " characters)";
    return out;
}

// Source files are UTF-8, but juce::String reads a bare char* as ASCII: a literal with "—" or "é"
// would reach the log garbled. Literals passed straight in are read as UTF-8 here; a literal joined
// to other text must be wrapped in juce::String::fromUTF8 by the caller.
inline void sl_log_info (const char* text) { sl_log_info (juce::String::fromUTF8 (text)); }
inline void sl_log_error (const char* text) { sl_log_error (juce::String::fromUTF8 (text)); }
inline void sl_log_file_only (const char* text) { sl_log_file_only (juce::String::fromUTF8 (text)); }
} // namespace
