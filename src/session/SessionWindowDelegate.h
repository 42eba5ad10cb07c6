#pragma once
// What a connection tells its session window. The window (or a test, or a
// headless benchmark) implements it; every call is made on the main thread.
// The defaults do nothing, so a delegate answers only what it cares about.

#include "media/FrameSink.h"
#include "media/VideoConnection.h"

#include <memory>

namespace session {

class veskConnection;

class SessionWindowDelegate {
public:
    virtual ~SessionWindowDelegate() = default;

    // The connection this window now belongs to (nullptr: none).
    virtual void setIC(veskConnection* connection) { (void)connection; }
    // 0 stopped, 1 connecting, 2 running (chat, file and command-prompt sessions).
    virtual void updateSessionState(int state) { (void)state; }
    // The session was lost and the connection manager tries again (reason:
    // the failure code): show that it is reconnecting. The connection is
    // bound again with setIC before the next attempt starts.
    virtual void reInitWindow(int reason) { (void)reason; }
    // The handshake succeeded: the remote screen has this size.
    virtual void startRemoteSessionWindowWithSize(bool andStart, int width, int height) {
        (void)andStart; (void)width; (void)height;
    }
    // The channels are open; pictures follow.
    virtual void startRemoteVideoView() {}
    virtual void setRemoteCursorBlendingCap(bool capable) { (void)capable; }
    // A decoded picture, for a connection that has no entry of the connection
    // manager. The planes are valid only during the call.
    virtual void setVideoFrame(const media::VideoPicture& picture) { (void)picture; }
    // Where decoder threads may put this window's pictures directly, without
    // waiting for the main thread; nullptr: only through setVideoFrame.
    virtual std::shared_ptr<media::FrameSink> frameSink() { return nullptr; }
};

} // namespace session
