/*
 * Installs one GLib log handler for libnice's warnings and criticals, shared by all holders of a
 * LibniceLogRoute. A counter and the handler id, both under one mutex, make the first holder
 * install it and the last one remove it.
 */
#include "libnice_log.hpp"

#include "log.hpp"

#include <glib.h>

#include <mutex>

namespace rtc::impl {

namespace {

std::mutex gRouteMutex;
int gRouteUsers = 0;
guint gHandlerId = 0;

// Every message in the routed domain, critical ones included, is logged at our Warning level; a
// null message becomes an empty text after the prefix.
void toOurLog(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
    logWarning(std::string("libnice: ") + (message ? message : ""));
}

}  // namespace

LibniceLogRoute::LibniceLogRoute() {
    std::lock_guard<std::mutex> lock(gRouteMutex);
    // Post-increment: only the holder that finds the count at zero installs the handler, and later
    // holders just count.
    if (gRouteUsers++ == 0)
        gHandlerId = g_log_set_handler("libnice", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL), &toOurLog,
                                       nullptr);
}

LibniceLogRoute::~LibniceLogRoute() {
    std::lock_guard<std::mutex> lock(gRouteMutex);
    // The id check skips removal when no handler id was recorded, so g_log_remove_handler is only
    // given an id that g_log_set_handler returned.
    if (--gRouteUsers == 0 && gHandlerId != 0) {
        g_log_remove_handler("libnice", gHandlerId);
        gHandlerId = 0;
    }
}

}  // namespace rtc::impl
