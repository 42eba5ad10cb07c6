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
// a blocked video read returns), then stop the receiver. The receivers reach
// the connection only through its VideoLink, which the connection revokes
// before it goes, so a receiver thread that outlived its stop() never touches
// a freed connection; the benchmark sink is shared with the threads.

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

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

class VideoConnection;
class FrameSink;

// How the receive and decode threads reach their connection. They hold this
// block (shared), never the connection itself: each call goes through a Use,
// and the connection revokes the link before it goes, waiting for the calls
// under way to return. A thread that outlived its bounded join and wakes up
// later then finds no connection instead of a freed one.
// The calls under way must return once the connection has hung its channels
// up and released its main-thread hand-offs, which it does before revoking.
class VideoLink {
public:
    explicit VideoLink(VideoConnection* connection) : connection_(connection) {}
    VideoLink(const VideoLink&) = delete;
    VideoLink& operator=(const VideoLink&) = delete;

    class Use {
    public:
        Use() = default;
        Use(Use&& o) noexcept : link_(o.link_), connection_(o.connection_) { o.link_ = nullptr; }
        Use& operator=(Use&&) = delete;
        ~Use() {
            if (link_) link_->leave();
        }
        explicit operator bool() const { return connection_ != nullptr; }
        VideoConnection* operator->() const { return connection_; }
        VideoConnection* get() const { return connection_; }

    private:
        friend class VideoLink;
        Use(VideoLink* link, VideoConnection* connection) : link_(link), connection_(connection) {}
        VideoLink* link_ = nullptr;
        VideoConnection* connection_ = nullptr;
    };

    // The connection for one call, or an empty Use once revoked.
    Use use() {
        std::lock_guard lock(mutex_);
        if (!connection_) return {};
        ++inFlight_;
        return Use(this, connection_);
    }
    // No call reaches the connection from now on; returns once those under
    // way have returned. Never call it with a Use of this link held.
    void revoke() {
        std::unique_lock lock(mutex_);
        connection_ = nullptr;
        left_.wait(lock, [&] { return inFlight_ == 0; });
    }
    bool isRevoked() const {
        std::lock_guard lock(mutex_);
        return connection_ == nullptr;
    }

private:
    void leave() {
        std::lock_guard lock(mutex_);
        if (--inFlight_ == 0) left_.notify_all();
    }
    mutable std::mutex mutex_;
    std::condition_variable left_;
    VideoConnection* connection_;
    int inFlight_ = 0;
};

class VideoConnection {
public:
    VideoConnection() : videoLink_(std::make_shared<VideoLink>(this)) {}
    // Too late for the calls into a derived part: a connection revokes the
    // link first thing in its own destructor (see revokeVideoLink).
    virtual ~VideoConnection() { videoLink_->revoke(); }
    VideoConnection(const VideoConnection&) = delete;
    VideoConnection& operator=(const VideoConnection&) = delete;

    // What the receivers hold instead of the connection.
    const std::shared_ptr<VideoLink>& videoLink() const { return videoLink_; }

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
    // The frame sink that shows this display, when the connection knows it
    // (any thread; nullptr otherwise, and once the session stopped). A
    // decoder writes its pictures straight into that sink's buffers instead
    // of handing them over with setWinVideoFrame, which is how the connection
    // learns the sink of a display in the first place.
    virtual std::shared_ptr<FrameSink> frameSinkFor(uint32_t displayID) {
        (void)displayID;
        return nullptr;
    }
    // A picture went straight into the sink frameSinkFor gave (counting only).
    virtual void pictureWrittenToSink(uint32_t displayID) { (void)displayID; }
    // The audio clock follows the video (see the audio receiver).
    virtual void setVideoMS(uint32_t ms) = 0;
    // A decoder tells the window why nothing new is shown, and when that is
    // over. Called on a decoder thread, only when the notice changes; does
    // not wait.
    virtual void setVideoNotice(const VideoNotice& notice) { (void)notice; }

protected:
    // Ends every call of the receivers' threads into this connection (waiting
    // for those under way). A connection calls it in its destructor once its
    // channels are hung up, its hand-offs released and its receivers stopped.
    void revokeVideoLink() { videoLink_->revoke(); }

private:
    std::shared_ptr<VideoLink> videoLink_;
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
