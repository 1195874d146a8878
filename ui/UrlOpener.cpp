#include "ui/UrlOpener.h"

#include "core/Log.h"

namespace tv::ui
{
bool openWebAddress (const juce::String& url)
{
    // Only plain web addresses made of URL characters: nothing that a launcher could read as an
    // option or a file name.
    const bool webScheme = url.startsWith ("https://") || url.startsWith ("http://");
    const bool plain = url.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                                         "-._~:/?#[]@!$&'()*+,;=%");
    if (! webScheme || ! plain || url.length() > 2048)
    {
        sl_log_error ("openWebAddress: refused an address that is not a plain web address");
        return false;
    }

    // An argument list: the address reaches xdg-open as one argument and no shell ever reads it.
    juce::ChildProcess launcher;
    if (! launcher.start (juce::StringArray { "xdg-open", url }, 0))
    {
        sl_log_error ("openWebAddress: could not start xdg-open");
        return false;
    }
    return true;
}
} // namespace tv::ui
