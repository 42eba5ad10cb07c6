#pragma once
// Thread plumbing shared by the video receiver and its decoders.

#include "platform/WorkerThread.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace media {

// Receive and decode threads whose bodies are still running, process-wide.
// Teardown may give up waiting for a thread (it is blocked in a hand-off to a
// busy main thread); this count shows when such a thread has finally ended.
int liveVideoThreads();

// Counts one running thread body for its lifetime.
class LiveVideoThread {
public:
    LiveVideoThread();
    ~LiveVideoThread();
    LiveVideoThread(const LiveVideoThread&) = delete;
    LiveVideoThread& operator=(const LiveVideoThread&) = delete;
};

// Waits for a cancelled worker with the bounded wait of waitForThreadEnd. When
// it has not ended in time, its thread object goes to a background thread that
// keeps waiting for it, so neither the caller blocks nor a running thread loses
// its object; the body must then own (share) everything it still uses.
// Returns true when the thread ended within the bound. Leaves worker empty.
bool finishWorker(std::unique_ptr<platform::WorkerThread>& worker, double timeoutSeconds);

// A wake-up the decoders give the receiver each time they take a packet.
class QueueSignal {
public:
    void notify() {
        { std::lock_guard lock(mutex); }
        cv.notify_all();
    }
    std::mutex mutex;
    std::condition_variable cv;
};

} // namespace media
