#include "ListenerSessionTest.h"

namespace wtest
{
void ListenerSessionTest::SetUp()
{
    WebRTCTest::SetUp();
    m.script ({ "GET", "/turn-credentials", 200, kNoServersTurnList, 0, false, -1 });
    makeManager();
    manager->packetQueue = &queue;
    client->onNewListener = [this] (const juce::String& id) { manager->addListener (id.toStdString()); };
    client->onListenerAnswer = [this] (const juce::String& id, const juce::String& sdp, const juce::StringArray& c)
    { manager->onListenerAnswer (id.toStdString(), sdp.toStdString(), c); };
    client->getPollIntervalMs = [] { return 200; };
}

void ListenerSessionTest::TearDown()
{
    if (manager != nullptr)
    {
        manager->active = false;
        manager->disconnect();
    }
    AudioPacket* left = nullptr;
    WebRTCTest::TearDown();
    while (queue.pop (left))
        delete left;
}

void ListenerSessionTest::startSession()
{
    client->startWithStudioId (js (sid));
    manager->active = true;
    manager->setSessionId (client->getSessionId());
    manager->prefetchTurnCredentials();
    manager->startSendLoop();
    client->pollForListeners (client->getSessionId());
}

std::unique_ptr<rtc::impl::LoopbackAnswerer> ListenerSessionTest::answerWithNewPeer (const std::string& lid,
                                                                                     const tvtest::ListenerOffer& offer)
{
    auto answerer = std::make_unique<rtc::impl::LoopbackAnswerer> (rtc::impl::LoopbackAnswerer::Options {});
    const auto answer = answerer->answer (offer.offer);
    for (const auto& c : offer.iceCandidates)
        answerer->addRemoteCandidate (c);
    m.postAnswer (sid, lid, answer, answerer->waitCandidates (std::chrono::seconds (10)));
    return answerer;
}

void ListenerSessionTest::sendFrames (int count, int firstTag)
{
    for (int i = 0; i < count; ++i)
    {
        while (! queue.push (makePacket (100, static_cast<uint8_t> (firstTag + i))))
            tvtest::pumpMessages (1);
        manager->notifyPacketQueued();
        tvtest::pumpMessages (20);
    }
}
} // namespace wtest
