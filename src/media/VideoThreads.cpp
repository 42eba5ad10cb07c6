#include "media/VideoThreads.h"

#include <atomic>

namespace media {

namespace {
std::atomic<int> g_live{0};
}

int liveVideoThreads() { return g_live.load(); }

LiveVideoThread::LiveVideoThread() { ++g_live; }
LiveVideoThread::~LiveVideoThread() { --g_live; }

bool finishWorker(std::unique_ptr<platform::WorkerThread>& worker, double timeoutSeconds) {
    if (!worker) return true;
    worker->cancel();
    if (platform::waitForThreadEnd(worker.get(), timeoutSeconds)) {
        worker.reset();
        return true;
    }
    // The WorkerThread destructor waits (bounded) and then detaches.
    std::shared_ptr<platform::WorkerThread> late(std::move(worker));
    if (!platform::runInBackground([late]() mutable { late.reset(); }, "video reaper", 0.5)) {
        // No thread for the reaper: wait here rather than destroy a running thread's object.
        late.reset();
    }
    return false;
}

} // namespace media
