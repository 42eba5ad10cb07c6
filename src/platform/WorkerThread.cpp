/*
 * Runs bodies on named threads whose cancel flag and completion state sit in a State block shared
 * by the WorkerThread and the running lambda. When the body returns, the thread clears executing
 * under the mutex and notifies the condition variable. join() waits on that variable with a bound
 * before it reaps the thread.
 */
#include "platform/WorkerThread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace platform {

// Held by the thread lambda too, so it outlives a WorkerThread that has detached its thread.
struct WorkerThread::State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::condition_variable cv;
    bool executing = false;
};

void setCurrentThreadName(const std::string& name) {
    if (name.empty()) return;
    // Linux refuses thread names longer than 15 bytes plus the terminating zero.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

WorkerThread::~WorkerThread() {
    if (!state_) return;
    cancel();
    // Detaching keeps the std::thread destructor from terminating the process when the body has
    // ignored the flag for 15 s.
    if (!join(15.0) && thread_.joinable()) thread_.detach();
}

bool WorkerThread::start(const std::string& name, Body body) {
    if (isExecuting()) return false;
    if (thread_.joinable()) thread_.join();  // an earlier run that has ended
    auto state = std::make_shared<State>();
    // Set before the thread exists, so isExecuting() is already true when start() returns.
    state->executing = true;
    try {
        thread_ = std::thread([state, name, body = std::move(body)]() {
            setCurrentThreadName(name);
            body(state->cancelled);
            {
                std::lock_guard lock(state->mutex);
                state->executing = false;
            }
            state->cv.notify_all();
        });
    } catch (const std::system_error&) {
        return false;
    }
    state_ = std::move(state);
    return true;
}

void WorkerThread::cancel() {
    if (state_) state_->cancelled = true;
}

bool WorkerThread::isCancelled() const { return state_ && state_->cancelled.load(); }

bool WorkerThread::isExecuting() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->executing;
}

bool WorkerThread::join(double timeoutSeconds) {
    if (!state_) return true;
    {
        std::unique_lock lock(state_->mutex);
        auto limit = std::chrono::duration<double>(std::max(0.0, timeoutSeconds));
        // A negative timeout becomes 0, which is a single check; on false the thread stays running
        // and joinable.
        if (!state_->cv.wait_for(lock, limit, [&] { return !state_->executing; })) return false;
    }
    // The id check keeps a join called from the body's own thread from joining itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    return true;
}

bool waitForThreadEnd(WorkerThread* thread, double timeoutSeconds) {
    if (!thread || !thread->isExecuting()) {
        if (thread) thread->join(0);
        return true;
    }
    // A short first wait catches threads that end right after their flag is
    // set; then the remaining time. Waking on completion replaces the
    // 100 ms polling without changing the bound.
    using namespace std::chrono;
    auto start = steady_clock::now();
    // A 2 s timeout waits 0.05 s here, then about 1.95 s below.
    if (thread->join(std::min(0.05, timeoutSeconds))) return true;
    double left = timeoutSeconds - duration<double>(steady_clock::now() - start).count();
    return thread->join(std::max(0.0, left));
}

bool runInBackground(std::function<void()> fn, const std::string& name, double priority) {
    try {
        std::thread t([fn = std::move(fn), name, priority]() {
            setCurrentThreadName(name);
            if (priority < 0.5) {
                // Only lowering is possible without privileges: map 0.0..0.5 to nice 10..0.
                int nice = int(std::lround((0.5 - std::max(0.0, priority)) * 20));
                setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), nice);
            }
            fn();
        });
        t.detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

} // namespace platform
