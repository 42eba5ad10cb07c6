#pragma once
// The frame sink of one view: the decoder writes each picture into one of
// three buffers and the newest complete picture waits for the main thread,
// which takes it when it gets to it. A picture that is replaced before the
// main thread took it is dropped (counted): the view always shows the newest
// one, and a busy main thread slows the view, never the decoder.
//
// The consumer is told through a queued call on the main thread, at most one
// outstanding at a time.

#include "media/FrameSink.h"

#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace media {

class FrameMailbox : public FrameSink, public std::enable_shared_from_this<FrameMailbox> {
public:
    // The pictures a decoder may push; larger ones are refused.
    static constexpr int kMaxSide = 8192;

    FrameMailbox() = default;
    FrameMailbox(const FrameMailbox&) = delete;
    FrameMailbox& operator=(const FrameMailbox&) = delete;

    bool acquire(int width, int height, PictureBuffer& buffer) override;
    bool commit(PictureBuffer& buffer, const VideoPicture& info) override;
    void release(PictureBuffer& buffer) override;

    // Main thread: who takes the pictures (nullptr: nobody; pushes are then
    // refused). The consumer is called on the main thread after pushes.
    void setConsumer(std::function<void()> consumer);
    // Main thread: runs fn with the newest picture, if one waits; its planes
    // stay valid during fn. False when none waited.
    bool takeLatest(const std::function<void(const VideoPicture&)>& fn);

    // Refuses pushes until opened again (a stopped view).
    void close();
    void open();
    bool isOpen() const { return open_.load(); }

    uint64_t pushed() const { return pushed_.load(); }
    uint64_t dropped() const { return dropped_.load(); }

private:
    struct Buffer {
        std::vector<uint8_t> bytes;
        VideoPicture picture;  // planes point into bytes
    };
    void notify();

    // One lent buffer at a time (two decoders may share a view): held from
    // acquire() to commit() or release().
    std::mutex pushLock_;
    std::mutex mutex_;
    Buffer buffers_[3];
    int pending_ = -1;  // newest complete picture, not yet taken
    int reading_ = -1;  // being read by the main thread
    int writing_ = -1;  // being filled by the decoder
    std::function<void()> consumer_;  // main thread only
    std::atomic<bool> open_{true};
    std::atomic<bool> notifyQueued_{false};
    std::atomic<uint64_t> pushed_{0};
    std::atomic<uint64_t> dropped_{0};
};

} // namespace media
