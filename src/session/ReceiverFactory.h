#pragma once
// Creates the receivers of a session. The default creates the benchmark
// totals, the video receiver with its decoders, the data channel and the
// audio. Tests install their own to run a session with fakes.

#include "session/SessionReceivers.h"

#include <memory>

namespace session {

class veskConnection;

class ReceiverFactory {
public:
    virtual ~ReceiverFactory() = default;

    // The factory new connections use; never null. nullptr returns to the default.
    static ReceiverFactory& shared();
    static void setShared(ReceiverFactory* factory);

    virtual std::unique_ptr<SessionBench> createBench(veskConnection& connection);
    // Starts receiving at once; nullptr when it could not be created. The
    // receiver's threads may share the collector beyond the connection's hold.
    virtual std::unique_ptr<SessionVideo> createVideo(veskConnection& connection,
                                                      const std::shared_ptr<SessionBench>& bench);

    // A factory that has no audio or data channel says so here; the session
    // then runs without them (and says so in its log) instead of failing.
    virtual bool providesAudio() const { return true; }
    virtual std::unique_ptr<SessionAudio> createAudio(veskConnection& connection);
    virtual bool providesDataChannel() const { return true; }
    virtual std::unique_ptr<SessionDataChannel> createDataChannel(veskConnection& connection);
};

} // namespace session
