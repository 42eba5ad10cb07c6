#include "session/FrameHandoff.h"

#include "platform/MainThread.h"

#include <algorithm>
#include <chrono>

namespace session {

struct FrameHandoff::Job {
    enum State { Pending, Running, Done, Abandoned };
    std::mutex mutex;
    std::condition_variable cv;
    State state = Pending;
    bool cancelled = false;
};

FrameHandoff::~FrameHandoff() { close(); }

bool FrameHandoff::run(std::function<void()> fn) {
    if (platform::isMainThread()) {
        if (!isOpen()) return false;
        fn();
        return true;
    }
    auto job = std::make_shared<Job>();
    {
        std::lock_guard lock(mutex_);
        if (!open_) return false;
        pending_.push_back(job);
    }
    // The queued call owns the function; the waiter's stack (and whatever fn
    // points into) is only touched while the waiter still waits, which the
    // Running state guarantees.
    const bool queued = platform::runOnMain(
        [job, fn = std::move(fn)]() {
            {
                std::lock_guard lock(job->mutex);
                if (job->state != Job::Pending) return;
                job->state = Job::Running;
            }
            fn();
            {
                std::lock_guard lock(job->mutex);
                job->state = Job::Done;
            }
            job->cv.notify_all();
        },
        false);

    bool ran = false;
    if (queued) {
        std::unique_lock lock(job->mutex);
        for (;;) {
            if (job->state == Job::Done) {
                ran = true;
                break;
            }
            if (job->state == Job::Pending && (job->cancelled || platform::isShuttingDown())) {
                job->state = Job::Abandoned;
                break;
            }
            // Woken by the main thread or by close(); the time-out only
            // notices an application shut-down, which has no hook here.
            job->cv.wait_for(lock, std::chrono::milliseconds(200));
        }
    }
    std::lock_guard lock(mutex_);
    pending_.erase(std::remove(pending_.begin(), pending_.end(), job), pending_.end());
    return ran;
}

void FrameHandoff::close() {
    std::vector<std::shared_ptr<Job>> jobs;
    {
        std::lock_guard lock(mutex_);
        open_ = false;
        jobs = pending_;
    }
    for (auto& job : jobs) {
        {
            std::lock_guard lock(job->mutex);
            job->cancelled = true;
        }
        job->cv.notify_all();
    }
}

void FrameHandoff::open() {
    std::lock_guard lock(mutex_);
    open_ = true;
}

bool FrameHandoff::isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

} // namespace session
