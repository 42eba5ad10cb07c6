#pragma once
// A session connection as the video receiver sees it, serving frames from
// memory the way a streamer does: frame k goes out only once k + 1 tokens
// (the start token and one per frame) have arrived. It records the tokens and
// the pictures handed to the window, and can be driven one frame at a time,
// paced to a frame rate, or made to fail the way a channel fails.
// No test framework here: the benchmark uses it too.

#include "media/VideoConnection.h"
#include "media/render/FrameMailbox.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace mediatest {

struct TokenRecord {
    uint32_t token;
    uint32_t display;
};

struct PictureRecord {
    int width = 0;
    int height = 0;
    uint32_t displayID = 0;
    uint32_t ts = 0;
    double receivedAt = 0;
    std::vector<uint8_t> i420;  // W x H, then (W/2) x (H/2) twice; empty unless kept
    bool fullRange = false;
    media::YuvMatrix matrix = media::YuvMatrix::Bt601;
    bool allZero() const;
    // Uniformly black: luma 16, chroma 128 (studio range).
    bool black() const;
    // The Y, U and V samples at a picture point (chroma of its 2 x 2 block).
    struct Yuv { int y, u, v; };
    Yuv at(int x, int y) const;
};

struct ServedFrame {
    std::vector<uint8_t> payload;
    uint32_t ts = 0;
    uint32_t display = 0;
    // Failure modes of one frame.
    bool failHeader = false;          // the header read fails (channel error)
    int64_t announcedSize = -1;       // the header's size field, when not the payload's
    int deliverBytes = -1;            // the payload read returns this many bytes (0: fails)
};

class FakeVideoConnection : public media::VideoConnection {
public:
    // Direct: recorded on the decoder thread. MainThread: recorded on the
    // main thread while the decoder waits. Sink: pushed into a frame sink
    // as the session does (the decoder goes on) and recorded when the main
    // thread takes the newest picture.
    enum class Handoff { Direct, MainThread, Sink };

    FakeVideoConnection();
    ~FakeVideoConnection() override;

    // ---- what the test sets up ----
    void push(ServedFrame frame);
    void pushUnits(const std::vector<std::vector<uint8_t>>& units, uint32_t firstTs = 0,
                   uint32_t display = 0);
    // Step mode: only frames below the limit are served (-1: no limit).
    void allowFrames(int64_t limit);
    // Serves frame k no earlier than k / fps seconds after the start token (0: as fast as tokens allow).
    void setPace(double fps);
    // Header reads fail from now on and the stream error latches, as when the
    // connection shuts its channels down.
    void close();

    Handoff handoff = Handoff::Direct;
    // Sink hand-off: pictures the decoder pushed (taken or replaced).
    uint64_t sinkPushed() const { return sink_ ? sink_->pushed() : 0; }
    bool keepPixels = true;
    bool lanMode = true;
    bool multiVideoStream = false;
    bool avSync = false;
    bool commandChannel = false;
    int handshakeWidth = 0;
    int handshakeHeight = 0;
    std::atomic<int> smoothMode{0};
    QString key = QStringLiteral("fake-connection");
    // Called for every picture, on the thread the window would see it on.
    std::function<void(const media::VideoPicture&)> onPicture;
    // Called at the end of the destructor, once no receiver thread can reach
    // this connection any more.
    std::function<void()> onDestroyed;

    // ---- what the test reads ----
    std::vector<TokenRecord> tokens() const;
    std::vector<PictureRecord> pictures() const;
    size_t pictureCount() const;
    size_t tokenCount() const;
    std::vector<int> steps() const;
    int firstFrameGets() const;
    int headerReads() const;   // calls of readVideoHeader entered
    int dataReads() const;
    uint32_t lastVideoMS() const;
    // Waits (bounded, as a guard against hangs) for a condition on this
    // connection; pumps the main thread's events while it waits.
    bool waitFor(const std::function<bool()>& pred, int timeoutMs = 60000) const;

    // ---- media::VideoConnection ----
    bool readVideoHeader(int stream, uint32_t* dataSize, uint32_t* withTS, uint32_t* withDisplayID) override;
    int readVideoData(int stream, uint8_t* withBuff, int withSize) override;
    int sendToken(uint32_t token, uint32_t forDisplay) override;
    bool streamError() const override;
    void handleStreamError(int code) override {
        raisedError_ = code;
        streamError_ = true;
    }
    // The code the receiver raised a stream error with, 0 when it raised none.
    int raisedError() const { return raisedError_.load(); }
    bool enableAVSync() const override { return avSync; }
    bool enableCommandChannel() const override { return commandChannel; }
    bool enableMultiVideoStream() const override { return multiVideoStream; }
    bool useLanConnMode() const override { return lanMode; }
    QString connKey() const override { return key; }
    int imageWidth() const override { return handshakeWidth; }
    int imageHeight() const override { return handshakeHeight; }
    int smoothConnMode() const override { return smoothMode.load(); }
    void firstFrameGet() override;
    void getConnectionStateFirstFramePre(int* pre, int* andFirstFramePost) const override;
    void postEstablishState(int step) override;
    void setWinVideoFrame(const media::VideoPicture& picture) override;
    // Sink: the connection knows the display's sink from the start.
    std::shared_ptr<media::FrameSink> frameSinkFor(uint32_t displayID) override;
    void pictureWrittenToSink(uint32_t) override {
        lastSinkPicture_ = std::chrono::steady_clock::now().time_since_epoch().count();
        ++writtenToSink_;
        ++sinkPictures_;
    }
    // Pictures the decoder put into the sink, either way; counted after
    // lastSinkPicture() was set.
    uint64_t sinkPictures() const { return sinkPictures_.load(); }
    // When the decoder last put a picture into the sink, either way (0: never).
    std::chrono::steady_clock::time_point lastSinkPicture() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastSinkPicture_.load()));
    }
    // Pictures the decoder wrote straight into the sink (not through setWinVideoFrame).
    uint64_t writtenToSink() const { return writtenToSink_.load(); }
    void setVideoMS(uint32_t ms) override;
    void setVideoNotice(const media::VideoNotice& notice) override;
    // Every notice a decoder gave, in order.
    std::vector<media::VideoNotice> notices() const;

private:
    void record(const media::VideoPicture& picture);
    std::shared_ptr<media::FrameMailbox> ensureSink();
    std::atomic<uint64_t> writtenToSink_{0};
    std::atomic<std::chrono::steady_clock::rep> lastSinkPicture_{0};
    std::atomic<uint64_t> sinkPictures_{0};

    // A picture waiting for the main thread.
    struct PendingHandoff {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        bool cancelled = false;
    };

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::deque<ServedFrame> frames_;
    size_t served_ = 0;          // frames whose header went out
    ServedFrame current_;        // the frame whose payload is being read
    int64_t limit_ = -1;
    double pace_ = 0;
    std::chrono::steady_clock::time_point startAt_{};
    bool closed_ = false;
    std::atomic<bool> streamError_{false};
    std::atomic<int> raisedError_{0};
    std::vector<TokenRecord> tokens_;
    std::vector<PictureRecord> pictures_;
    std::vector<int> steps_;
    int firstFrameGets_ = 0;
    int headerReads_ = 0;
    int dataReads_ = 0;
    uint32_t videoMS_ = 0;
    std::vector<media::VideoNotice> notices_;
    std::once_flag sinkOnce_;
    std::shared_ptr<media::FrameMailbox> sink_;
    std::vector<std::shared_ptr<PendingHandoff>> handoffs_;
};

// Statistics as the receiver and decoders report them.
class FakeStats : public media::VideoStatsSink {
public:
    void addFramesReceiveTime(uint32_t) override { ++receiveTimes; }
    void addBps(uint32_t bytes) override { this->bytes += bytes; }
    void addDecodedFrame() override { ++decoded; }
    void setRtt() override { ++rtts; }
    std::atomic<int> receiveTimes{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<int> decoded{0};
    std::atomic<int> rtts{0};
};

} // namespace mediatest
