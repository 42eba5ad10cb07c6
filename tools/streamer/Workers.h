#pragma once
// Short-lived threads (one per connection being set up), joined once they
// are done so that none is ever left detached.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace streamer {

class Workers {
public:
    ~Workers() { joinAll(); }
    void run(std::function<void()> work);
    // Joins the threads that have finished.
    void reap();
    void joinAll();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::list<Worker> workers_;
};

} // namespace streamer
