#pragma once
// A named worker thread with a cancel flag and a bounded join.
//
// The body receives a reference to the thread's cancel flag and is expected to
// check it between blocking calls (blocking socket reads are woken by shutting
// the socket down). The flag and completion state live in a shared block, so a
// join that times out can leave the thread running without anything it uses
// being freed underneath it.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platform {

class WorkerThread {
public:
    using Body = std::function<void(const std::atomic<bool>& cancelled)>;

    WorkerThread() = default;
    ~WorkerThread();  // cancels and joins (bounded to 15 s, then detaches)
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Starts the thread; false when one is already running or creation failed.
    // The name is cut to the 15 characters Linux keeps.
    bool start(const std::string& name, Body body);

    void cancel();
    bool isCancelled() const;
    // True from start() until the body has returned.
    bool isExecuting() const;

    // Waits up to timeoutSeconds for the body to return; true when it has (and
    // the thread is joined). On time-out the thread is left running.
    bool join(double timeoutSeconds);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// Waits for a worker to end: returns at once for no thread or one that is not
// executing; otherwise sleeps 50 ms, then checks every 100 ms until it has
// finished or timeoutSeconds have passed since the call. True when it ended.
bool waitForThreadEnd(WorkerThread* thread, double timeoutSeconds);

// Starts a detached, named thread running fn; priority 0.0 (lowest) to 1.0
// (highest). Without privileges only lowering takes effect (nice value).
bool runInBackground(std::function<void()> fn, const std::string& name, double priority);

// Names the calling thread (cut to 15 characters).
void setCurrentThreadName(const std::string& name);

} // namespace platform
