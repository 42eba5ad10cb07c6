#pragma once
// What the video receiver and its decoders need from the session connection.
// The connection (src/session/veskConnection) implements it; media code owns
// the interface so that media does not depend on the session library.
//
// Notifications about a connection ("EnableDetailLogNotification") are matched
// against the connection's most-derived address (dynamic_cast<const void*>),
// i.e. the `this` the connection posts with.
//
// Teardown order the receivers rely on: shut the channels down first (so that
// a blocked video read returns), then stop the receiver; a connection must
// stay alive until its receiver's stop() has returned.

#include <QString>
#include <cstdint>

namespace media {

// The matrix that turns a picture's YUV values into RGB.
enum class YuvMatrix : uint8_t { Bt601, Bt709, Bt2020 };

// A decoded I420 picture lent to the main thread for the duration of the
// hand-off: the planes stay valid until setWinVideoFrame() returns.
struct VideoPicture {
    const uint8_t* planes[3] = {nullptr, nullptr, nullptr};  // Y, U, V
    int strides[3] = {0, 0, 0};
    int width = 0;
    int height = 0;
    uint32_t displayID = 0;
    uint32_t ts = 0;             // the frame's stream time stamp (ms, streamer clock)
    double receivedAt = 0;       // seconds, when the payload was read
    // Colour: full range (0-255, JPEG) or studio range (16-235 luma,
    // 16-240 chroma), and the stream's matrix.
    bool fullRange = false;
    YuvMatrix matrix = YuvMatrix::Bt601;
};

// Why a display shows no new picture, for a notice over the video. A notice
// of kind None takes the previous one back (pictures are shown again).
struct VideoNotice {
    enum Kind {
        None = 0,
        // The stream's key frames announce a picture size the client refuses
        // (too small to be a screen, or beyond the largest side it shows).
        PictureSizeRefused = 1,
        // The decoded pictures are in a format that cannot be converted.
        PictureFormatRefused = 2,
        // Nothing has come from the streamer for a while: the picture is
        // frozen because the link is interrupted (given by the connection).
        LinkInterrupted = 3,
    };
    Kind kind = None;
    int64_t width = 0;   // the refused size (PictureSizeRefused)
    int64_t height = 0;
    uint32_t displayID = 0;
};

class VideoConnection {
public:
    virtual ~VideoConnection() = default;

    // Channel access (any thread). Reads of the video channel have no time-out;
    // a short read raises the connection's stream error.
    virtual bool readVideoHeader(int stream, uint32_t* dataSize, uint32_t* withTS, uint32_t* withDisplayID) = 0;
    virtual int readVideoData(int stream, uint8_t* withBuff, int withSize) = 0;
    virtual int sendToken(uint32_t token, uint32_t forDisplay) = 0;
    virtual bool streamError() const = 0;
    // A protocol violation the receiver cannot read past (an oversized frame, a
    // failed allocation): the session must end with an error, not freeze.
    virtual void handleStreamError(int code) {}

    // The session's feature flags, fixed once the session runs.
    virtual bool enableAVSync() const = 0;
    virtual bool enableCommandChannel() const = 0;
    virtual bool enableMultiVideoStream() const = 0;
    virtual bool useLanConnMode() const = 0;
    virtual QString connKey() const = 0;
    // The remote screen size agreed in the handshake; the decoders lay their
    // first output buffer out for it (0 x 0 when unknown).
    virtual int imageWidth() const { return 0; }
    virtual int imageHeight() const { return 0; }
    // Smooth-retry reason (0 none); while one is under way no picture is shown.
    virtual int smoothConnMode() const { return 0; }

    // The first frame arrived (set-up figures, progress steps).
    virtual void firstFrameGet() = 0;
    virtual void getConnectionStateFirstFramePre(int* pre, int* andFirstFramePost) const = 0;
    // Posts "ConnectionEstablishStateNotification" with the step, on the main thread.
    virtual void postEstablishState(int step) = 0;

    // Hands a decoded picture to the window, waiting until it has been shown
    // (or the application shuts down). Called on a decoder thread.
    // The receiver's stop() may give up waiting for a decoder blocked here
    // (the main thread is busy stopping it); the decoder's own buffers stay
    // alive until the call returns, but the connection must not touch itself
    // after the wait unless it is still alive: the main-thread part should
    // hold no raw pointer to a connection that can be freed before the
    // main thread's queue has drained.
    virtual void setWinVideoFrame(const VideoPicture& picture) = 0;
    // The audio clock follows the video (see the audio receiver).
    virtual void setVideoMS(uint32_t ms) = 0;
    // A decoder tells the window why nothing new is shown, and when that is
    // over. Called on a decoder thread, only when the notice changes; does
    // not wait.
    virtual void setVideoNotice(const VideoNotice& notice) { (void)notice; }
};

// Per-frame figures for the session statistics.
class VideoStatsSink {
public:
    virtual ~VideoStatsSink() = default;
    virtual void addFramesReceiveTime(uint32_t microseconds) = 0;
    virtual void addBps(uint32_t bytes) = 0;
    virtual void addDecodedFrame() {}
    // A picture whose time stamp carries the round-trip probe mark was shown.
    virtual void setRtt() {}
};

} // namespace media
