/*
 * Creates the session's bench, video, audio and data-channel receivers through one process-wide
 * factory that can be replaced.
 */
#include "session/ReceiverFactory.h"

#include "session/BasicBench.h"
#include "session/MediaAudio.h"
#include "session/MediaVideo.h"
#include "session/veskData.h"

#include <atomic>

namespace session {

namespace {
ReceiverFactory g_defaultFactory;
std::atomic<ReceiverFactory*> g_factory{nullptr};
} // namespace

// Returns the installed factory, or the built-in default while none is installed, so
// setShared(nullptr) goes back to the default. The factory is not owned, so an installed one must
// outlive its use.
ReceiverFactory& ReceiverFactory::shared() {
    ReceiverFactory* factory = g_factory.load();
    return factory ? *factory : g_defaultFactory;
}

void ReceiverFactory::setShared(ReceiverFactory* factory) { g_factory = factory; }

std::unique_ptr<SessionBench> ReceiverFactory::createBench(veskConnection& connection) {
    (void)connection;
    // The connection is not used; every bench is a new BasicBench.
    return std::make_unique<BasicBench>();
}

std::unique_ptr<SessionVideo> ReceiverFactory::createVideo(veskConnection& connection,
                                                           const std::shared_ptr<SessionBench>& bench) {
    return MediaVideo::create(connection, bench);
}

std::unique_ptr<SessionAudio> ReceiverFactory::createAudio(veskConnection& connection) {
    return MediaAudio::create(connection);
}

std::unique_ptr<SessionDataChannel> ReceiverFactory::createDataChannel(veskConnection& connection) {
    return veskData::initWithConnection(&connection);
}

} // namespace session
