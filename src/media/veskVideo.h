#pragma once
// The video channel receiver of one session. Its thread ("receive connection
// <key>") reads each frame, queues it for the decoder of its display and paces
// the streamer with one flow-control token per frame; the same tokens carry
// key-frame, scale and screen-switch requests, and while the window is hidden
// the token is held back so the stream pauses without closing.
//
// Requests may come from any thread. Everything the receive thread touches is
// shared with it (the connection through its revocable VideoLink), so stop()
// can give up waiting for a blocked thread without anything being freed under
// it, now or when the connection goes.

#include "media/VideoConnection.h"
#include "media/veskVideoDecoder.h"

#include <cstdint>
#include <memory>

namespace platform {
class WorkerThread;
class ObserverGuard;
}

namespace media {

class KeepAwake;

class veskVideo {
public:
    // Starts the receive thread; nullptr when conn is null or it cannot start.
    // Call on the main thread (the keep-awake timer lives there).
    // The threads reach conn only through its VideoLink and share bench (may
    // be null).
    static std::unique_ptr<veskVideo> initWithConnection(VideoConnection* conn,
                                                         std::shared_ptr<VideoStatsSink> bench);
    ~veskVideo();
    veskVideo(const veskVideo&) = delete;
    veskVideo& operator=(const veskVideo&) = delete;

    // Ends the keep-awake timer, the receive thread and the decoders. The
    // connection shuts its channels down first, so a blocked read returns.
    void stop();
    void stopReceiveThreadAndDecoders();

    // true pauses: the token of the frame in flight is held back; false sends
    // a held-back token at once.
    void streamDecodePauseSwitch(bool pause);
    bool isDecodePaused() const;
    void screenSwitchPrevious();
    void screenSwitchNext();
    void switchSharpSmooth(int unused);
    void setChangeScaleRequest(int32_t count);
    int32_t changeScaleRequest() const;
    // Per-frame detail lines; switching it on ends it again 3 s later.
    void setDetailLog(bool on);
    bool detailLog() const;
    void disableDetailLog();

    uint32_t countDecoderQueue() const;
    // The decoder for a display (see the lookup rule in the .cpp); nullptr when none.
    std::shared_ptr<veskVideoDecoder> findDecoder(uint32_t displayID);
    size_t decoderCount() const;
    // True until the receive thread's body has returned.
    bool isReceiving() const;

    struct Core;

private:
    veskVideo() = default;
    std::shared_ptr<Core> core_;
    std::unique_ptr<platform::WorkerThread> receiveThread_;
    std::unique_ptr<KeepAwake> screenSaverTimer_;
    std::unique_ptr<platform::ObserverGuard> detailObserver_;
};

} // namespace media
