#pragma once
// The H.264 decoder of one remote display. The receive thread appends packets;
// the decoder's own thread ("decode connection <key>") decodes them in order
// with libavcodec (slice threads only, low delay) and copies each picture
// once, from the decoder's frame straight into a buffer lent by the display's
// frame sink, without waiting for the main thread. While the connection knows
// no sink for the display (the first picture), the frame's planes are lent to
// the window through the connection, which waits for the main thread.
// Pictures in other formats (4:4:4, 4:2:2, more than 8 bits, monochrome) are
// converted to 8-bit 4:2:0 with libswscale on the way, into the same buffer. It rebuilds itself when the picture size in a
// sequence parameter set changes and asks for a key frame when a frame cannot
// be decoded or its size is refused, at a falling pace while that goes on; a
// refused size is also told to the window as a notice.
//
// Everything the decode thread touches lives in a block it shares (the
// connection through its revocable VideoLink), so stop() may give up waiting
// for a thread blocked in the hand-off without anything being freed under it,
// now or when the connection goes.

#include "media/VideoConnection.h"
#include "media/VideoPacket.h"
#include "media/VideoThreads.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace platform { class WorkerThread; }

namespace media {

// How a decoded picture's YUV values are to be turned into RGB.
struct PictureColour {
    bool fullRange = false;
    YuvMatrix matrix = YuvMatrix::Bt601;
};

// The colour of a picture of this libavutil pixel format, colour range and
// colour space (AVColorRange, AVColorSpace values): full range for
// AVCOL_RANGE_JPEG and the yuvj formats; BT.709 and BT.2020 when the stream
// says so, BT.601 otherwise (also when it says nothing). RGB pictures are
// converted to studio-range BT.601.
PictureColour pictureColourOf(int format, int colorRange, int colorSpace);

class veskVideoDecoder {
public:
    // Asks the streamer for key frames (the receiver's change-scale counter).
    using KeyFrameRequest = std::function<void()>;

    // Starts the decode thread; nullptr when it cannot start. The thread
    // reaches conn only through its VideoLink and shares bench (may be null).
    // drained, when given, is notified each time a packet leaves the queue.
    static std::shared_ptr<veskVideoDecoder> initWithConnection(
        VideoConnection& conn, std::shared_ptr<VideoStatsSink> bench, KeyFrameRequest requestForIFrame,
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
