#pragma once

// Texts that reach the WebRTC manager as std::string (from the rtc layer or the service), turned into
// juce::String for the log and the signaling client.

#include "core/Log.h"

#include <string>

namespace tv::webrtc
{
inline juce::String utf8 (const std::string& text)
{
    return juce::String::fromUTF8 (text.data(), static_cast<int> (text.size()));
}

// Listener ids come from the service: in the log they stay on one line and are cut short.
inline juce::String idForLog (const std::string& listenerId)
{
    return sl_log_clean (utf8 (listenerId));
}
} // namespace tv::webrtc
