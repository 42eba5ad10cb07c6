#pragma once
// Hands control packets to the connection on a thread of its own. The
// connection's control-channel write waits for the socket (up to the channel's
// write time-out), and a streamer that stops reading must not freeze the
// window: the window queues, this thread writes in order.
//
// The queue is bounded; once a write has failed, or the queue is full because
// nothing drains, further packets are dropped (the session is ending anyway).

#include "platform/WorkerThread.h"

#include <QByteArray>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace input {

class ControlWriter {
public:
    // write returns what the connection's channel writes return: the bytes
    // it took (on the single-stream transport that count includes the
    // multiplexer's frame header), 0 or less on failure.
    using WriteFn = std::function<int(const void* bytes, int size)>;
    static constexpr size_t kMaxQueued = 4096;

    ControlWriter() = default;
    ~ControlWriter();
    ControlWriter(const ControlWriter&) = delete;
    ControlWriter& operator=(const ControlWriter&) = delete;

    bool start(WriteFn write);
    // Drops what is still queued and ends the thread (bounded wait).
    void stop();
    // False when dropped (not running, failed earlier, or queue full).
    bool enqueue(const void* bytes, int size);

    bool failed() const;
    size_t written() const;

private:
    void run(const std::atomic<bool>& cancelled);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<QByteArray> queue_;
    WriteFn write_;
    bool running_ = false;
    bool failed_ = false;
    size_t written_ = 0;
    platform::WorkerThread thread_;
};

} // namespace input
