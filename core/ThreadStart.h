#pragma once

// Starting the plug-in's own threads (session road, encoding, broadcast, update check, TURN fetches,
// gathering watchdogs, diagnostic report). The system may refuse a thread (process or user thread limit, memory): that is reported to the caller as text,
// never thrown, so a refused start fails one task and nothing reaches the host.
//
// Threads: any. Owns nothing; the caller owns and joins the thread it gets.

#include <functional>
#include <string>
#include <thread>

namespace tv
{
// Starts `body` on a new thread named `name` and moves it into `thread`. Returns an empty text on
// success; otherwise why the thread could not be made, and `thread` is left as it was.
std::string startThread (std::thread& thread, const char* name, std::function<void()> body);

// Names the calling thread (at most 15 characters are kept on Linux).
void nameThisThread (const char* name);
} // namespace tv
