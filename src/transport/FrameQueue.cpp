/*
 * Collects channel frames from writer threads for one send thread: push splits data into frames
 * and appends them under the mutex, and takeAll swaps the whole buffer out. Every wait runs in 15
 * ms slices, so a halt flag that is set is seen even without a notify.
 */
#include "transport/FrameQueue.h"

#include <chrono>
#include <cstring>

namespace transport {

namespace {
constexpr auto kWaitSlice = std::chrono::milliseconds(15);
} // namespace

int FrameQueue::push(uint8_t type, const uint8_t* data, int size, const std::atomic<bool>& halt) {
    if (size < 1 || !data) return 0;
    // Example: 70000 bytes make 2 frames (65535 + 4465) and 70008 queued bytes.
    const size_t frames = (size_t(size) + kMaxPayload - 1) / kMaxPayload;
    const size_t total = size_t(size) + 4u * frames;
    if (total > size_t(INT32_MAX)) return 0;
    bool wasEmpty;
    {
        std::unique_lock lock(mutex_);
        // The backlog is checked before appending, so one push may take the queue past the limit
        // by its whole size.
        while (draining_ && pending_.size() >= kBacklogLimit && !halt.load())
            hasRoom_.wait_for(lock, kWaitSlice);
        if (halt.load()) return 0;
        wasEmpty = pending_.empty();
        for (int left = size; left > 0;) {
            const int n = left < kMaxPayload ? left : kMaxPayload;
            // Frame header: type, a zero byte, then the length's low byte and high byte.
            const uint8_t header[4] = {type, 0, uint8_t(n & 0xff), uint8_t(n >> 8)};
            pending_.insert(pending_.end(), header, header + 4);
            pending_.insert(pending_.end(), data, data + n);
            data += n;
            left -= n;
        }
    }
    // The send thread only sleeps on an empty queue.
    if (wasEmpty) hasData_.notify_one();
    return int(total);
}

bool FrameQueue::takeAll(std::vector<uint8_t>& out, const std::atomic<bool>& halt) {
    {
        std::unique_lock lock(mutex_);
        while (pending_.empty() && !halt.load()) hasData_.wait_for(lock, kWaitSlice);
        if (halt.load()) return false;
        out.swap(pending_);
    }
    hasRoom_.notify_all();
    return true;
}

void FrameQueue::setDraining(bool on) {
    {
        std::lock_guard lock(mutex_);
        draining_ = on;
    }
    hasRoom_.notify_all();
}

void FrameQueue::wakeAll() {
    { std::lock_guard lock(mutex_); }
    hasData_.notify_all();
    hasRoom_.notify_all();
}

void FrameQueue::clear() {
    std::lock_guard lock(mutex_);
    pending_.clear();
}

size_t FrameQueue::queuedBytes() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

} // namespace transport
