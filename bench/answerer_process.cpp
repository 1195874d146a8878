/*
 * Runs the loopback answerers in a forked child process and talks to it over a Unix stream socket
 * pair, with every message a list of string frames. The constructor forks and then waits for the
 * child's first frame, which holds the port of its drained UDP socket. After that, each public
 * call sends one request and reads one reply. The child serves requests in order, keeping its
 * answerers in a vector whose positions are the indices that arrivals() takes. reply() strips the
 * child's leading "ok", or throws with the child's error text.
 */
#include "answerer_process.h"

#include "ice_transport.hpp"
#include "loopback_answerer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

namespace bench
{
namespace
{
// Requests and replies: a count of frames, then each frame as its length and its bytes.
bool writeAll (int fd, const void* data, size_t size)
{
    const auto* p = static_cast<const char*> (data);
    while (size > 0)
    {
        // Loops because a stream write may take only part of the buffer; a result of zero or below
        // ends the transfer as failed.
        const ssize_t n = ::write (fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= (size_t) n;
    }
    return true;
}

bool readAll (int fd, void* data, size_t size)
{
    auto* p = static_cast<char*> (data);
    while (size > 0)
    {
        // A result of zero means the other end closed the socket, so a dead peer shows up as false
        // rather than a hang.
        const ssize_t n = ::read (fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= (size_t) n;
    }
    return true;
}

bool sendFrames (int fd, const std::vector<std::string>& frames)
{
    // The count and lengths are raw host-order uint32 values, which works because both ends run
    // the same binary on one machine.
    const auto count = (uint32_t) frames.size();
    if (! writeAll (fd, &count, sizeof count))
        return false;
    for (const auto& f : frames)
    {
        const auto size = (uint32_t) f.size();
        if (! writeAll (fd, &size, sizeof size) || ! writeAll (fd, f.data(), f.size()))
            return false;
    }
    return true;
}

bool receiveFrames (int fd, std::vector<std::string>& frames)
{
    uint32_t count = 0;
    if (! readAll (fd, &count, sizeof count))
        return false;
    // A count of zero gives an empty list, and every caller treats that as the end or as a
    // failure.
    frames.assign (count, {});
    for (auto& f : frames)
    {
        uint32_t size = 0;
        if (! readAll (fd, &size, sizeof size))
            return false;
        f.resize (size);
        if (size > 0 && ! readAll (fd, f.data(), size))
            return false;
    }
    return true;
}

std::vector<std::string> serve (std::vector<std::unique_ptr<rtc::impl::LoopbackAnswerer>>& answerers,
                                const std::vector<std::string>& request)
{
    // The loop in childMain only passes non-empty requests, so frame 0 exists; a missing frame 1
    // throws and comes back as an error reply.
    const std::string& command = request.at (0);
    if (command == "answer")
    {
        auto a = std::make_unique<rtc::impl::LoopbackAnswerer> (rtc::impl::LoopbackAnswerer::Options {});
        // The reply is the answer SDP, then the local candidates gathered within 20 seconds.
        std::vector<std::string> out { a->answer (request.at (1)) };
        for (size_t i = 2; i < request.size(); ++i)
            a->addRemoteCandidate (request[i]);
        for (auto& c : a->waitCandidates (std::chrono::seconds (20)))
            out.push_back (std::move (c));
        // The new answerer's index is the vector's size before this push: 0 for the first, 1 for
        // the second.
        answerers.push_back (std::move (a));
        return out;
    }
    if (command == "arrivals")
    {
        const auto index = (size_t) std::stoul (request.at (1));
        std::vector<AnswererProcess::Arrival> arrivals;
        for (const auto& p : answerers.at (index)->rtp())
            arrivals.push_back ({ p.timestamp, std::chrono::duration_cast<std::chrono::nanoseconds> (p.arrival.time_since_epoch()).count() });
        // Sends the Arrival structs as raw bytes, to be copied back unchanged by arrivals(). With
        // a 16-byte Arrival, three arrivals make a 48-byte frame.
        return { std::string (reinterpret_cast<const char*> (arrivals.data()), arrivals.size() * sizeof (AnswererProcess::Arrival)) };
    }
    if (command == "drop")
    {
        answerers.clear();
        return { "ok" };
    }
    throw std::invalid_argument ("unknown request " + command);
}

[[noreturn]] void childMain (int fd, int cpu)
{
    // Pinning happens before any thread exists, so every thread started later inherits the mask.
    if (cpu >= 0)
    {
        cpu_set_t set;
        CPU_ZERO (&set);
        CPU_SET (cpu, &set);
        sched_setaffinity (0, sizeof set, &set); // threads made later inherit it
    }
    rtc::InitLogger (rtc::LogLevel::Error);
    rtc::impl::testing::setLocalAddresses ({ "127.0.0.1" });

    const int sink = ::socket (AF_INET, SOCK_DGRAM, 0);
    // Port zero lets the kernel pick a free port, and getsockname then reads back the port it
    // chose.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (sink < 0 || ::bind (sink, reinterpret_cast<sockaddr*> (&address), sizeof address) != 0
        || ::getsockname (sink, reinterpret_cast<sockaddr*> (&address), &length) != 0)
        _exit (2);
    std::atomic<bool> stop { false };
    std::thread drain ([&]
                       {
                           char buffer[2048];
                           while (! stop.load())
                           {
                               pollfd p { sink, POLLIN, 0 };
                               // The 100 ms timeout bounds how long the thread takes to notice
                               // stop. MSG_DONTWAIT empties the queue without blocking.
                               if (::poll (&p, 1, 100) > 0)
                                   while (::recv (sink, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
                                   {
                                   }
                           }
                       });
    sendFrames (fd, { std::to_string (ntohs (address.sin_port)) });

    std::vector<std::unique_ptr<rtc::impl::LoopbackAnswerer>> answerers;
    std::vector<std::string> request;
    // The loop ends on "quit", on an empty request, or when the parent's end is closed.
    while (receiveFrames (fd, request) && ! request.empty() && request[0] != "quit")
    {
        std::vector<std::string> out;
        try
        {
            out = serve (answerers, request);
            out.insert (out.begin(), "ok");
        }
        catch (const std::exception& e)
        {
            // The exception text goes back as frame 1, and reply() puts it in its own exception.
            out = { "error", e.what() };
        }
        if (! sendFrames (fd, out))
            break;
    }
    answerers.clear();
    stop = true;
    drain.join();
    _exit (0); // nothing of the parent's (its static objects) runs down here
}
} // namespace

AnswererProcess::AnswererProcess (int cpu)
{
    int pair[2];
    if (::socketpair (AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        throw std::runtime_error ("no socket pair");
    child = ::fork();
    if (child < 0)
        throw std::runtime_error ("no child process");
    if (child == 0)
    {
        ::close (pair[0]);
        childMain (pair[1], cpu);
    }
    ::close (pair[1]);
    fd = pair[0];
    std::vector<std::string> hello;
    if (! receiveFrames (fd, hello) || hello.empty())
        throw std::runtime_error ("answerer process did not start");
    // std::stoi throws if the hello frame is not a number, so a bad hello also fails the
    // constructor.
    port = (uint16_t) std::stoi (hello[0]);
}

AnswererProcess::~AnswererProcess()
{
    // Failure to send is ignored. Closing the socket ends the child's loop anyway, and waitpid
    // then reaps it.
    sendFrames (fd, { "quit" });
    ::close (fd);
    int status = 0;
    ::waitpid (child, &status, 0);
}

void AnswererProcess::request (const std::vector<std::string>& frames)
{
    if (! sendFrames (fd, frames))
        throw std::runtime_error ("answerer process gone");
}

std::vector<std::string> AnswererProcess::reply()
{
    std::vector<std::string> frames;
    if (! receiveFrames (fd, frames) || frames.empty())
        throw std::runtime_error ("answerer process gone");
    if (frames[0] != "ok")
        throw std::runtime_error ("answerer process: " + (frames.size() > 1 ? frames[1] : frames[0]));
    frames.erase (frames.begin());
    return frames;
}

AnswererProcess::Answer AnswererProcess::answer (const std::string& offerSdp, const std::vector<std::string>& offerCandidates)
{
    std::vector<std::string> frames { "answer", offerSdp };
    frames.insert (frames.end(), offerCandidates.begin(), offerCandidates.end());
    request (frames);
    auto out = reply();
    Answer a;
    a.sdp = out.at (0);
    a.candidates.assign (out.begin() + 1, out.end());
    return a;
}

std::vector<AnswererProcess::Arrival> AnswererProcess::arrivals (size_t index)
{
    request ({ "arrivals", std::to_string (index) });
    const auto out = reply();
    // Division drops any trailing partial struct; an empty frame gives an empty vector.
    std::vector<Arrival> a (out.at (0).size() / sizeof (Arrival));
    std::memcpy (a.data(), out[0].data(), a.size() * sizeof (Arrival));
    return a;
}

void AnswererProcess::dropAll()
{
    request ({ "drop" });
    reply();
}
} // namespace bench
