#pragma once
// The H.264 decoder of one remote display. The receive thread appends packets;
// the decoder's own thread ("decode connection <key>") decodes them in order
// with libavcodec (slice threads only, low delay), copies each picture once
// into one contiguous I420 buffer and hands that buffer to the window through
// the connection, waiting for the main thread. It rebuilds itself when the
// picture size in a sequence parameter set changes and asks for a key frame
// when a frame cannot be decoded.
//
// Everything the decode thread touches lives in a block it shares, so stop()
// may give up waiting for a thread blocked in the hand-off without freeing
// anything under it.

#include "media/VideoConnection.h"
#include "media/VideoPacket.h"
#include "media/VideoThreads.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace platform { class WorkerThread; }

namespace media {

class veskVideoDecoder {
public:
    // Asks the streamer for key frames (the receiver's change-scale counter).
    using KeyFrameRequest = std::function<void()>;

    // Starts the decode thread; nullptr when conn is null or it cannot start.
    // drained, when given, is notified each time a packet leaves the queue.
    static std::shared_ptr<veskVideoDecoder> initWithConnection(
        VideoConnection* conn, VideoStatsSink* bench, KeyFrameRequest requestForIFrame,
        std::shared_ptr<QueueSignal> drained = nullptr);
    ~veskVideoDecoder();
    veskVideoDecoder(const veskVideoDecoder&) = delete;
    veskVideoDecoder& operator=(const veskVideoDecoder&) = delete;

    // Takes ownership of the packet's payload (freed here once stopped).
    void addVideoData(VideoPacket packet);
    uint32_t getQueueCount() const;

    uint32_t displayID() const;
    void setDisplayID(uint32_t displayID);

    // Clears the connection, cancels the thread and waits for it (0.5 s at most).
    void stop();

    // Slice threads per decoder; 0 = one per processor (at most 16).
    static void setSliceThreadCount(int count);
    static int sliceThreadCount();

    struct Core;

private:
    veskVideoDecoder() = default;
    std::shared_ptr<Core> core_;
    std::unique_ptr<platform::WorkerThread> decodeThread_;
};

} // namespace media
