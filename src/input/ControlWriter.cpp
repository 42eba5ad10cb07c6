/*
 * Runs one worker thread that drains a FIFO of packet copies and passes each to the write function
 * in order. start installs the function and resets the state under the mutex. enqueue copies the
 * bytes and wakes the thread. stop discards what is queued, then cancels, wakes and joins the
 * thread. After the first write that returns 0 or less, failed_ stays set and enqueue refuses
 * everything until the next start.
 */
#include "input/ControlWriter.h"

namespace input {

ControlWriter::~ControlWriter() { stop(); }

bool ControlWriter::start(WriteFn write) {
    {
        std::lock_guard lock(mutex_);
        if (running_) return false;
        write_ = std::move(write);
        running_ = true;
        failed_ = false;
        queue_.clear();
    }
    // If the thread cannot start, running_ is reset, so enqueue keeps refusing and a later start
    // can try again.
    if (!thread_.start("StreamWin ctrl", [this](const std::atomic<bool>& c) { run(c); })) {
        std::lock_guard lock(mutex_);
        running_ = false;
        return false;
    }
    return true;
}

void ControlWriter::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        running_ = false;
        queue_.clear();
    }
    thread_.cancel();
    // The waiting thread only re-checks its predicate when notified, so without this wake, join
    // would wait out its full time-out.
    wake_.notify_all();
    thread_.join(15.0);
}

bool ControlWriter::enqueue(const void* bytes, int size) {
    if (!bytes || size <= 0) return false;
    {
        std::lock_guard lock(mutex_);
        if (!running_ || failed_ || queue_.size() >= kMaxQueued) return false;
        queue_.emplace_back(static_cast<const char*>(bytes), size);
    }
    wake_.notify_one();
    return true;
}

bool ControlWriter::failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

size_t ControlWriter::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

void ControlWriter::run(const std::atomic<bool>& cancelled) {
    for (;;) {
        QByteArray packet;
        WriteFn write;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return cancelled.load() || !running_ || !queue_.empty(); });
            // On stop, anything still queued is abandoned rather than written.
            if (cancelled.load() || !running_) return;
            packet = std::move(queue_.front());
            queue_.pop_front();
            // The function is copied under the lock and called outside it, so enqueue, failed()
            // and written() never block behind a slow socket write.
            write = write_;
        }
        const int n = write(packet.constData(), int(packet.size()));
        std::lock_guard lock(mutex_);
        // A failed write also empties the queue, so no later packet is written out of order after
        // a lost one.
        if (n <= 0) {
            failed_ = true;
            queue_.clear();
            return;
        }
        ++written_;
    }
}

} // namespace input
