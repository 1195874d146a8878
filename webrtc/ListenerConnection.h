#pragma once

// One listener's connection record and the offer state its handlers share.
//
// A record is shared (std::shared_ptr) by the manager's listener map, the broadcast loop's snapshot
// and, for a second after removal, the release list; the connection-state handler and the gathering
// watchdog hold only weak references. id, pc, track, rtpConfig and offer are set before the record
// becomes visible and never change; answerApplied is claimed on the message thread, under the
// manager's listenersMutex.

#include <rtc/rtc.hpp>

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Closes a listener's connection; a connection already closing or failed may throw, which changes
// nothing for a connection we are letting go.
inline void closeQuietly (const std::shared_ptr<rtc::PeerConnection>& pc)
{
    if (pc == nullptr)
        return;
    try
    {
        pc->close();
    }
    catch (...)
    {
    }
}

// What the local-description, local-candidate and gathering handlers and the watchdog of one
// listener share. The offer text is stored, already rewritten, under the mutex, so no reader sees
// it half written or before the rewrite.
struct ListenerOfferState
{
    std::mutex mutex;                  // guards pendingOfferSdp and localCandidates
    std::string pendingOfferSdp;
    juce::StringArray localCandidates;
    std::atomic<bool> offerUploaded { false };
    std::atomic<bool> hasRelay { false };
    // Steady-clock milliseconds of the last upload queued for this offer; 0 while none was.
    std::atomic<int64_t> queuedAtMs { 0 };

    std::string offerText()
    {
        std::lock_guard<std::mutex> lock (mutex);
        return pendingOfferSdp;
    }
    juce::StringArray candidates()
    {
        std::lock_guard<std::mutex> lock (mutex);
        return localCandidates;
    }
};

struct ListenerConnection
{
    std::string id;
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::Track> track;
    std::shared_ptr<rtc::RtpPacketizationConfig> rtpConfig; // timestamp written by the broadcast thread only

    // Bit kConnected: counted in the manager's connectedCount. Bit kRetired: left the listener map,
    // never counted again. One word, so that counting and retiring can't interleave.
    static constexpr unsigned kConnected = 1u;
    static constexpr unsigned kRetired = 2u;
    std::atomic<unsigned> flags { 0 };
    bool isConnected() const { return (flags.load() & kConnected) != 0; }

    std::shared_ptr<ListenerOfferState> offer; // set before the record becomes visible

    // Claimed when the answer is taken, under the manager's listenersMutex, where the close of an
    // unanswered connection looks at it; the watchdog reads it to end its wait.
    std::atomic<bool> answerApplied { false };

    std::thread gatheringWatchdog;
    std::atomic<bool> watchdogStop { false };
    std::mutex watchdogMutex;
    std::condition_variable watchdogCv;
};

