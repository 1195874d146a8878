/*
 * Keeps the process-wide logging set-up and the TLS CA file path. The level is an atomic read
 * without a lock; the user's callback and the CA path share one mutex in a state object that is
 * never freed. log() filters by level, copies the callback's shared pointer under the lock and
 * calls it after releasing the lock, writing to stderr when no callback is set.
 */
#include "log.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace rtc {
namespace {

struct LoggerState {
    std::mutex mutex;
    std::shared_ptr<const LogCallback> callback;  // null: stderr
    std::string caFile;
};

LoggerState& loggerState() {
    static LoggerState* state = new LoggerState;  // never destroyed: usable from late threads
    return *state;
}

// Until InitLogger runs, a message passes only when its level's number is at most Warning's.
std::atomic<int> gLevel{static_cast<int>(LogLevel::Warning)};

const char* levelName(LogLevel level) {
    switch (level) {
        case LogLevel::Fatal: return "FATAL";
        case LogLevel::Error: return "ERROR";
        case LogLevel::Warning: return "WARN";
        case LogLevel::Info: return "INFO";
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Verbose: return "VERBOSE";
        default: return "";
    }
}

}  // namespace

void InitLogger(LogLevel level, LogCallback callback) {
    auto& st = loggerState();
    std::shared_ptr<const LogCallback> cb;
    // An empty callback leaves cb null, which sends every later message to stderr.
    if (callback) cb = std::make_shared<const LogCallback>(std::move(callback));
    std::lock_guard<std::mutex> lock(st.mutex);
    st.callback = std::move(cb);
    gLevel.store(static_cast<int>(level));
}

void SetTlsCaFile(std::string path) {
    auto& st = loggerState();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.caFile = std::move(path);
}

namespace impl {

// None never passes, whatever the stored level; otherwise a level passes when its number is at
// most the stored one.
bool logEnabled(LogLevel level) {
    return level != LogLevel::None && static_cast<int>(level) <= gLevel.load(std::memory_order_relaxed);
}

void log(LogLevel level, const std::string& message) {
    if (!logEnabled(level)) return;
    // The copy keeps the callback alive while it runs, even if InitLogger replaces it meanwhile.
    // It is called with no lock held, so a callback may itself log or call InitLogger without
    // deadlocking.
    std::shared_ptr<const LogCallback> cb;
    {
        auto& st = loggerState();
        std::lock_guard<std::mutex> lock(st.mutex);
        cb = st.callback;
    }
    if (cb) {
        try {
            (*cb)(level, message);
        } catch (...) {
            // a logger that throws must not take the network thread with it
        }
    } else {
        std::fprintf(stderr, "rtc %s: %s\n", levelName(level), message.c_str());
    }
}

// Returns a copy under the mutex, so a concurrent SetTlsCaFile never leaves a caller with a
// half-written string.
std::string tlsCaFile() {
    auto& st = loggerState();
    std::lock_guard<std::mutex> lock(st.mutex);
    return st.caFile;
}

}  // namespace impl
}  // namespace rtc
