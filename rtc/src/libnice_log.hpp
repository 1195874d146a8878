// Routes libnice's warnings into our log while some network loop needs it.
#pragma once

namespace rtc::impl {

// Held by every network loop. The first holder installs a GLib log handler for the
// "libnice" domain; the last one removes it, so that after our library is unloaded no
// GLib log call can land in code that is gone. Any thread.
class LibniceLogRoute {
public:
    LibniceLogRoute();
    ~LibniceLogRoute();
    LibniceLogRoute(const LibniceLogRoute&) = delete;
    LibniceLogRoute& operator=(const LibniceLogRoute&) = delete;
};

}  // namespace rtc::impl
