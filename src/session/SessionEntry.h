#pragma once
// The connection manager's side of a connection, as far as the connection
// itself calls it. The manager's entry implements it.

#include "media/FrameSink.h"
#include "media/VideoConnection.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace session {

class SessionWindowDelegate;

// It shows the pictures in the window of the right display and keeps the
// retry bookkeeping.
class SessionEntry {
public:
    virtual ~SessionEntry() = default;
    // Main thread; the planes are valid only during the call.
    virtual void setVideoFrame(const media::VideoPicture& picture) = 0;
    // Main thread, right after setVideoFrame routed a picture of this
    // display: the frame sink of the window that shows it, so that the next
    // pictures go there straight from the decoder. nullptr: keep routing.
    virtual std::shared_ptr<media::FrameSink> frameSinkForDisplay(uint32_t displayID) {
        (void)displayID;
        return nullptr;
    }
    // The first picture arrived: a retry that led here is over.
    virtual void clearRetryStartTime() {}
    // Every window that shows this connection now (main thread); the
    // connection tells them its events. Empty: only the connection's own
    // window delegate.
    virtual std::vector<SessionWindowDelegate*> sessionWindows() const { return {}; }
    // The display the streamer's pointer is on (command channel).
    virtual void setStreamerControlDisplayID(uint32_t displayID) { (void)displayID; }
};

} // namespace session
