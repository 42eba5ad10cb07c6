/*
 * Runs each job on its own thread, kept in a list with a shared flag the thread sets once the job
 * returns; run first joins threads already flagged, and joinAll empties the list and joins every
 * thread.
 */
#include "Workers.h"

namespace streamer {

void Workers::run(std::function<void()> work) {
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.push_back({std::thread([work = std::move(work), done] {
                            work();
                            done->store(true);
                        }),
                        done});
}

void Workers::reap() {
    std::list<Worker> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            // it++ advances before splice moves the node, so the loop keeps a valid iterator;
            // joins happen after the lock is released.
            if (it->done->load()) finished.splice(finished.end(), workers_, it++);
            else ++it;
        }
    }
    for (Worker& w : finished) w.thread.join();
}

void Workers::joinAll() {
    std::list<Worker> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all.swap(workers_);
    }
    for (Worker& w : all) w.thread.join();
}

} // namespace streamer
