#pragma once
// The multiplexer's send queue: writers append whole frames (header and
// payload) under a lock; the send thread takes everything queued in one swap
// and writes it in one go, so frames leave in the order they were queued and
// a burst of small items costs one socket write instead of one each.
//
// The byte buffers keep their capacity from swap to swap: queueing a frame
// allocates nothing once the stream has warmed up. Writers that find a large
// backlog (the peer has stopped reading) wait for the send thread to catch up
// instead of growing the queue without limit; that wait ends on the halt flag.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace transport {

class FrameQueue {
public:
    static constexpr int kMaxPayload = 65535;
    // Backlog at which writers start to wait for the send thread.
    static constexpr size_t kBacklogLimit = 16u * 1024 * 1024;

    FrameQueue() = default;
    FrameQueue(const FrameQueue&) = delete;
    FrameQueue& operator=(const FrameQueue&) = delete;

    // Queues size bytes as frames of the channel type, each carrying at most
    // kMaxPayload bytes, and returns the bytes queued (payload plus 4 per
    // frame); 0 when halt is set. size must be at least 1.
    int push(uint8_t type, const uint8_t* data, int size, const std::atomic<bool>& halt);

    // Send thread: waits until something is queued, then swaps it into out
    // (which should arrive empty). False when halt is set.
    bool takeAll(std::vector<uint8_t>& out, const std::atomic<bool>& halt);

    // Writers wait for room only while a send thread drains the queue.
    void setDraining(bool on);
    // Wakes all waits so that they re-check their halt flag.
    void wakeAll();
    // Drops everything queued.
    void clear();
    size_t queuedBytes() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable hasData_;
    std::condition_variable hasRoom_;
    std::vector<uint8_t> pending_;
    bool draining_ = false;
};

} // namespace transport
