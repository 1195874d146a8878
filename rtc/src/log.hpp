// Internal logging of the rtc layer.
#pragma once

#include "rtc/rtc.hpp"

#include <string>

namespace rtc::impl {

bool logEnabled(LogLevel level);
void log(LogLevel level, const std::string& message);

inline void logError(const std::string& m) { log(LogLevel::Error, m); }
inline void logWarning(const std::string& m) { log(LogLevel::Warning, m); }
inline void logInfo(const std::string& m) { log(LogLevel::Info, m); }
inline void logDebug(const std::string& m) { log(LogLevel::Debug, m); }
inline void logVerbose(const std::string& m) { log(LogLevel::Verbose, m); }

// Caller-supplied CA bundle for TURN over TLS ("" = system store).
std::string tlsCaFile();

}  // namespace rtc::impl
